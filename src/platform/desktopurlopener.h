#pragma once

#include "core/services/urlopener.h"

namespace tovra {

// Opens addresses with the desktop's handlers (xdg-open and the portals, through Qt), and
// writes to the debug log the addresses no handler took, without their query and fragment,
// which may carry a sign-in's state or a search.
class DesktopURLOpener final : public URLOpener
{
public:
    bool open(const QUrl &url) override;
};

} // namespace tovra
