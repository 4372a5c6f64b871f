/*
 * Builds a static page from top to bottom: a heading, an introduction, a list of feature rows and
 * a framed hint on recording. The constructor makes one layout and passes it to two helpers that
 * append to it, so the order of the calls is the order on the screen. No signal is connected here,
 * and the texts are set once.
 */
#include "settings_ui/onboardingwelcomepage.h"

#include "core/text/catalogue.h"
#include "settings_ui/onboardingparts.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace tovra {

using formparts::Tone;
using namespace onboardingparts;

// The value of trayAvailable is used once, so a tray that appears or goes away later does not
// change the hint.
OnboardingWelcomePage::OnboardingWelcomePage(bool trayAvailable, QWidget *parent)
    : QWidget(parent)
{
    QVBoxLayout *layout = pageLayout(this, 16);
    layout->addWidget(formparts::heading(Tr::tr("Tovra AI へようこそ"), this, 2.0));
    layout->addWidget(
        text(Tr::tr("立ち上げておくだけ。Web 会議の相手の声も、目の前の議論も、ちょっとした立ち話も——すべて自動で文字に"
                    "起こして整理します。録音ボタンは要りません。"),
             this));
    addFeatures(layout);
    addRecordingHint(layout, trayAvailable);
    // Takes up the spare height, so that the content stays together at the top of a tall window.
    layout->addStretch(1);
}

void OnboardingWelcomePage::addFeatures(QVBoxLayout *layout)
{
    struct Feature
    {
        Symbol symbol;
        QString title;
        QString detail;
    };
    // Built on each call and not static, so that Tr::tr runs when the page is made.
    const QList<Feature> features{
        {Symbol::MailMessageNew, Tr::tr("文脈つきの文字起こし & AI 相談"),
         Tr::tr("「ここまでの要点は?」「ToDo を抜き出して」を会話の文脈ごと AI に相談・要約。")},
        {Symbol::DialogInformation, Tr::tr("いまの会話に関連する情報を提案"),
         Tr::tr("話している内容を読み取り、関連する参考リンクを会話の横にそっと。")},
        {Symbol::OfficeCalendar, Tr::tr("カレンダー連携で過去の関連会議まで地続きに"),
         Tr::tr("予定ごとに自動で仕分け。同じテーマの過去ログも踏まえて回答。")},
    };
    auto *list = new QVBoxLayout;
    list->setSpacing(12);
    list->setContentsMargins(0, 4, 0, 0);
    for (const Feature &feature : features) {
        auto *row = new QHBoxLayout;
        row->setSpacing(12);
        // The icon keeps its own width and stays level with the title; the words get stretch 1 and
        // wrap in the width that is left.
        row->addWidget(iconLabel(feature.symbol, Tone::Accent, this), 0, Qt::AlignTop);
        auto *words = new QVBoxLayout;
        words->setSpacing(1);
        auto *title = new QLabel(feature.title, this);
        title->setWordWrap(true);
        makeBold(title);
        words->addWidget(title);
        words->addWidget(formparts::caption(feature.detail, this));
        row->addLayout(words, 1);
        list->addLayout(row);
    }
    layout->addLayout(list);
}

void OnboardingWelcomePage::addRecordingHint(QVBoxLayout *layout, bool trayAvailable)
{
    auto *box = new QGroupBox(this);
    auto *boxLayout = new QHBoxLayout(box);
    boxLayout->addWidget(iconLabel(Symbol::UserDesktop, Tone::Secondary, box, 20), 0, Qt::AlignTop);
    auto *tray = new QLabel(box);
    tray->setObjectName(QStringLiteral("trayHint"));
    tray->setWordWrap(true);
    // Plain text keeps Qt from reading anything in a translation as markup.
    tray->setTextFormat(Qt::PlainText);
    // Without a tray the window is the only way in: its record button, and closing it asks
    // whether to quit.
    tray->setText(trayAvailable
                      ? Tr::tr("システムトレイ(通知領域)に常駐し、声を検知して自動でオン/オフします。トレイの"
                               "アイコンのメニューの先頭の項目、アイコンの中クリック、またはウィンドウ下の ● で"
                               "録音を開始・停止できます。")
                      : Tr::tr("このデスクトップにはシステムトレイがないため、ウィンドウから使います。声を"
                               "検知して自動でオン/オフし、ウィンドウ下の ● で録音を開始・停止できます。"
                               "ウィンドウを閉じると、終了するかどうかを確認します。"));
    boxLayout->addWidget(tray, 1);
    layout->addWidget(box);
}

} // namespace tovra
