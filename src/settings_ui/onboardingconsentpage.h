#pragma once

#include <QUrl>
#include <QWidget>

class QCheckBox;
class QVBoxLayout;

namespace tovra {

class AppSettings;
class URLOpener;

// The onboarding's consent step: the terms and the privacy policy (links to the maker's pages
// when there is a site), the participants' consent to recording, and the anonymous usage
// statistics (written to the settings at once). Main thread.
class OnboardingConsentPage final : public QWidget
{
    Q_OBJECT

public:
    struct Services
    {
        AppSettings *settings = nullptr;
        URLOpener *browser = nullptr;
        // The maker's web site that serves the terms and the privacy policy; empty: links inert.
        QUrl site;
    };

    OnboardingConsentPage(Services services, QWidget *parent);

    // Both boxes ticked: the flow may go on.
    bool accepted() const;
    bool consentAccepted() const;

Q_SIGNALS:
    void acceptedChanged();

private:
    void addTerms(QVBoxLayout *layout);
    void addPrivacy(QVBoxLayout *layout);
    void openPage(const QString &which);

    Services m_services;
    QCheckBox *m_terms = nullptr;
    QCheckBox *m_consent = nullptr;
    bool m_termsAccepted = false;
    bool m_consentAccepted = false;
};

} // namespace tovra
