#pragma once

#include "core/services/urlopener.h"

#include <QList>
#include <QUrl>

namespace tovra::test {

// Takes every address it is given, opens nothing.
class FakeURLOpener final : public URLOpener
{
public:
    bool open(const QUrl &url) override
    {
        opened.append(url);
        return true;
    }

    QList<QUrl> opened;
};

} // namespace tovra::test
