/*
 * Lays out the consent step and tracks its two required checkboxes. Each toggle is copied into a
 * flag and announced with acceptedChanged, after which a listener can ask accepted() for the
 * combined answer. The usage statistics box stands apart: it writes straight to the settings and
 * has no say in accepted(). The links in the terms sentence are routed through openPage(), which
 * picks the page by link name and language. The settings pointer must be set, while the browser
 * may be null and the site empty.
 */
#include "settings_ui/onboardingconsentpage.h"

#include "core/services/urlopener.h"
#include "core/settings/applanguage.h"
#include "core/settings/appsettings.h"
#include "core/text/catalogue.h"
#include "core/text/debuglog.h"
#include "settings_ui/onboardingparts.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace tovra {

using namespace onboardingparts;

OnboardingConsentPage::OnboardingConsentPage(Services services, QWidget *parent)
    : QWidget(parent)
    , m_services(std::move(services))
{
    QVBoxLayout *layout = pageLayout(this, 14);
    layout->addWidget(formparts::heading(Tr::tr("ご利用の前に"), this));
    // Creates m_terms, so it has to run before the connections below.
    addTerms(layout);
    m_consent = new QCheckBox(Tr::tr("参加者の同意を得たうえで録音します"), this);
    m_consent->setObjectName(QStringLiteral("consent"));
    layout->addWidget(m_consent);
    layout->addWidget(divider(this));
    addPrivacy(layout);
    layout->addStretch(1);

    // Both boxes start unticked, which matches the initial false flags, so no first
    // synchronization is needed. The signal is emitted on each toggle, even when accepted() stays
    // the same, as when the first of the two boxes is ticked.
    connect(m_terms, &QCheckBox::toggled, this, [this](bool on) {
        m_termsAccepted = on;
        Q_EMIT acceptedChanged();
    });
    connect(m_consent, &QCheckBox::toggled, this, [this](bool on) {
        m_consentAccepted = on;
        Q_EMIT acceptedChanged();
    });
}

bool OnboardingConsentPage::accepted() const
{
    return m_termsAccepted && m_consentAccepted;
}

bool OnboardingConsentPage::consentAccepted() const
{
    return m_consentAccepted;
}

void OnboardingConsentPage::addTerms(QVBoxLayout *layout)
{
    // The sentence is a separate label beside a checkbox without text, because a checkbox cannot
    // show clickable links in its own text.
    auto *termsRow = new QHBoxLayout;
    termsRow->setSpacing(4);
    m_terms = new QCheckBox(this);
    m_terms->setObjectName(QStringLiteral("terms"));
    termsRow->addWidget(m_terms);
    auto *termsText = new QLabel(this);
    termsText->setObjectName(QStringLiteral("termsText"));
    // Clicks have to arrive as linkActivated: the targets "terms" and "privacy" are only keys for
    // openPage(), not addresses that a browser could open.
    termsText->setOpenExternalLinks(false);
    // Links only where they lead somewhere: a build without the maker's site shows the
    // agreement as plain text.
    const bool pages = m_services.browser && !m_services.site.isEmpty();
    termsText->setTextFormat(pages ? Qt::RichText : Qt::PlainText);
    termsText->setTextInteractionFlags(pages ? Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard
                                             : Qt::NoTextInteraction);
    // The translated pieces are escaped because they are placed inside HTML; a character such as
    // "<" in a translation would otherwise be taken as markup. The plain variant is shown as it is
    // and needs no escaping.
    termsText->setText(!pages ? Tr::tr("利用規約とプライバシーポリシーに同意します")
                              : QStringLiteral("%1<a href=\"terms\">%2</a>・<a href=\"privacy\">%3</a>%4")
                                    .arg(Tr::tr("利用規約").toHtmlEscaped(), Tr::tr("(規約)").toHtmlEscaped(),
                                         Tr::tr("プライバシーポリシー").toHtmlEscaped(),
                                         Tr::tr("に同意します").toHtmlEscaped()));
    termsText->setWordWrap(true);
    // The box is read out as the sentence beside it, whole.
    m_terms->setAccessibleName(!pages ? termsText->text()
                                      : Tr::tr("利用規約") + Tr::tr("(規約)") + u'・' + Tr::tr("プライバシーポリシー")
                                       + Tr::tr("に同意します"));
    termsRow->addWidget(termsText, 1);
    layout->addLayout(termsRow);
    connect(termsText, &QLabel::linkActivated, this, [this](const QString &which) { openPage(which); });
}

void OnboardingConsentPage::addPrivacy(QVBoxLayout *layout)
{
    auto *box = new QGroupBox(Tr::tr("プライバシー"), this);
    auto *boxLayout = new QVBoxLayout(box);
    boxLayout->setSpacing(6);
    boxLayout->addWidget(formparts::caption(Tr::tr("会話・文字起こしのデータは端末内に保存され、既定では外部に送信"
                                                   "しません。AI 相談や関連情報の検索を使うと、その内容"
                                                   "が選択中の AI プロバイダや検索先に送信されます。"),
                                            box));
    auto *analytics = new QCheckBox(Tr::tr("利用状況を匿名で送信して改善に役立てる"), box);
    analytics->setObjectName(QStringLiteral("analytics"));
    // Set before the connection below, so showing the stored value does not write it back.
    analytics->setChecked(m_services.settings->analyticsEnabled());
    boxLayout->addWidget(analytics);
    layout->addWidget(box);
    connect(analytics, &QCheckBox::toggled, this, [this](bool on) { m_services.settings->setAnalyticsEnabled(on); });
}

void OnboardingConsentPage::openPage(const QString &which)
{
    // The same condition under which addTerms() leaves out the links, checked again here before
    // the browser pointer is used.
    if (!m_services.browser || m_services.site.isEmpty()) {
        DebugLog::log(QStringLiteral("オンボーディング: 規約ページのサイトが設定されていません"));
        return;
    }
    // Read at the click, so the page follows the language setting of that moment.
    const bool english = AppLanguage::isEnglish(m_services.settings->defaults());
    // Any key other than "terms" leads to the privacy page. With English on, "terms" gives
    // "/en/agreement/"; otherwise it gives "/agreement/".
    const QString path = which == u"terms"
        ? (english ? QStringLiteral("/en/agreement/") : QStringLiteral("/agreement/"))
        : (english ? QStringLiteral("/en/privacy/") : QStringLiteral("/privacy/"));
    QUrl url = m_services.site;
    // Replaces the whole path of the configured site rather than appending to it. The change is
    // made on a copy, so m_services.site stays as it was.
    url.setPath(path);
    m_services.browser->open(url);
}

} // namespace tovra
