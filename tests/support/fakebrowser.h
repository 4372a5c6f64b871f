#pragma once

#include "core/services/urlopener.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrlQuery>

#include <optional>

namespace tovra::test {

// The user's browser: records the pages it is asked to open and, when following, goes from a
// consent page (one with a redirect_uri) straight to its redirect with a code and the page's
// state (or the ones set here).
class FakeBrowser final : public URLOpener
{
public:
    bool follow = true;
    QString code = QStringLiteral("4/0Ab-code+value");
    std::optional<QString> state; // the consent page's own when unset
    std::optional<QString> error;

    QList<QUrl> opened;
    int redirectsAnswered = 0;

    bool open(const QUrl &url) override
    {
        opened.append(url);
        const QUrlQuery consent(url);
        QUrl redirect(consent.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded));
        if (!follow || redirect.isEmpty()) // not following, or not a consent page
            return true;
        QUrlQuery back;
        if (!code.isEmpty())
            back.addQueryItem(QStringLiteral("code"), QString::fromLatin1(QUrl::toPercentEncoding(code)));
        back.addQueryItem(QStringLiteral("state"),
                          state.value_or(consent.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded)));
        if (error)
            back.addQueryItem(QStringLiteral("error"), *error);
        redirect.setQuery(back);
        QNetworkReply *reply = m_network.get(QNetworkRequest(redirect));
        QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply] {
            if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200)
                ++redirectsAnswered;
            reply->deleteLater();
        });
        return true;
    }

    QString consentItem(const QString &name) const
    {
        return opened.isEmpty() ? QString() : QUrlQuery(opened.last()).queryItemValue(name, QUrl::FullyDecoded);
    }

private:
    QNetworkAccessManager m_network;
};

} // namespace tovra::test
