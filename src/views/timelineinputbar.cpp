/*
 * Builds the input area under a transcript and keeps it in step with the chat driver, the settings
 * and the related context box. Text runs both ways between the field and the driver, with
 * m_syncing stopping the echo. State changes end in refresh(), which derives visibility, tooltips,
 * check marks and icons afresh from those sources instead of tracking them. A question is
 * announced before it goes to the driver. The chip row places its buttons by hand, so a change of
 * their font or style has to be followed by refit().
 */
#include "views/timelineinputbar.h"

#include "assist/conversationmodel.h"
#include "assist/relatedsessions.h"
#include "core/settings/appsettings.h"
#include "core/text/catalogue.h"
#include "views/suggestionitems.h"
#include "widgets/symbolicons.h"
#include "widgets/textpainting.h"
#include "widgets/textscaling.h"
#include "widgets/viewcolors.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QShortcut>
#include <QSignalBlocker>
#include <QTextBlock>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace tovra {

namespace {

bool blank(const QString &text)
{
    return text.trimmed().isEmpty();
}

constexpr int buttonIcon = 22;

} // namespace

ConversationDriver::ConversationDriver(ConversationModel &model, QObject *parent)
    : ChatDriver(parent)
    , m_model(model)
{
    // The model's signals are passed on as the driver's own, so the bar can listen to a ChatDriver
    // without knowing the model.
    connect(&model, &ConversationModel::inputChanged, this, &ChatDriver::inputChanged);
    connect(&model, &ConversationModel::isRespondingChanged, this, &ChatDriver::isRespondingChanged);
}

QString ConversationDriver::input() const
{
    return m_model.input();
}

void ConversationDriver::setInput(const QString &text)
{
    m_model.setInput(text);
}

bool ConversationDriver::isResponding() const
{
    return m_model.isResponding();
}

void ConversationDriver::send()
{
    m_model.send();
}

void ConversationDriver::cancel()
{
    m_model.cancel();
}

ChatInputField::ChatInputField(QWidget *parent)
    : QPlainTextEdit(parent)
{
    setTabChangesFocus(true);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Up to five lines the field grows; beyond them its text scrolls.
    connect(this, &QPlainTextEdit::textChanged, this, [this] {
        setVerticalScrollBarPolicy(visibleLines() >= 5 ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    });
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // With a fixed vertical policy the layout takes the height from sizeHint(). The
    // updateGeometry() on each text change is what makes it ask again; without it the field would
    // keep its old height.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(this, &QPlainTextEdit::textChanged, this, [this] { updateGeometry(); });
}

// Counts lines as wrapped, not just paragraphs: three paragraphs of which one wraps onto two lines
// give 4. A block that is not laid out yet may report no lines, so each counts as at least one.
// The result stays within 1 to 5, so nine lines give 5.
int ChatInputField::visibleLines() const
{
    int lines = 0;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next())
        lines += std::max(1, block.layout() ? block.layout()->lineCount() : 1);
    return std::clamp(lines, 1, 5);
}

QSize ChatInputField::sizeHint() const
{
    const int line = fontMetrics().lineSpacing();
    const QMargins margins = contentsMargins();
    // What surrounds the text: the contents margins, the document margin above and below, and 2 px
    // to spare. With a line spacing of 20, contents margins of 1 and a document margin of 4, three
    // lines need 60 + 2 + 8 + 2 = 72 px.
    const int frame = margins.top() + margins.bottom() + int(std::ceil(2 * document()->documentMargin())) + 2;
    return {200, visibleLines() * line + frame};
}

QSize ChatInputField::minimumSizeHint() const
{
    return {80, sizeHint().height()};
}

void ChatInputField::setPrompt(const QString &prompt)
{
    // The full prompt is kept because the placeholder may be a shortened copy. Assistive
    // technology gets the full text too. The lower bound of 20 px covers a field that has no
    // useful width yet.
    m_prompt = prompt;
    setAccessibleName(prompt);
    setPlaceholderText(fontMetrics().elidedText(prompt, Qt::ElideRight, std::max(viewport()->width() - 12, 20)));
}

void ChatInputField::resizeEvent(QResizeEvent *event)
{
    QPlainTextEdit::resizeEvent(event);
    // Elides again from the full prompt, so a field that widens gets back the words cut earlier.
    setPrompt(m_prompt);
}

void ChatInputField::keyPressEvent(QKeyEvent *event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Both the main and the keypad key submit. The event is not passed to the base class, which
    // would insert a line break; with Shift it is, and does.
    if (enter && !(event->modifiers() & Qt::ShiftModifier)) {
        Q_EMIT submitted();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

PromptChipRow::PromptChipRow(QWidget *parent)
    : QWidget(parent)
{
    m_more = new QToolButton(this);
    m_more->setText(QStringLiteral("…"));
    m_more->setToolTip(Tr::tr("ほかの依頼"));
    m_more->setAccessibleName(Tr::tr("ほかの依頼"));
    m_more->setAutoRaise(true);
    m_more->setPopupMode(QToolButton::InstantPopup);
    m_more->setMenu(new QMenu(m_more));
    m_more->hide();
    // Ignoring the width hint lets the row become narrower than its chips together; otherwise they
    // would hold the whole bar wide and nothing would move to the menu.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

void PromptChipRow::setChips(const QList<QToolButton *> &chips)
{
    // The chips have to be children of this row, since refit() places them in its coordinates.
    m_chips = chips;
    // The menu button, made before the chips, is drawn after them: Tab reaches it last too.
    if (!m_chips.isEmpty())
        QWidget::setTabOrder(m_chips.last(), m_more);
    refit();
}

// The width if every chip is shown, with a gap counted after the last one as well: chips of 100
// and 80 px give 106 + 86 = 192. The height also allows for the menu button, so the row does not
// change height when that button appears.
QSize PromptChipRow::sizeHint() const
{
    int width = 0;
    int height = m_more->sizeHint().height();
    for (const QToolButton *chip : m_chips) {
        width += chip->sizeHint().width() + spacing;
        height = std::max(height, chip->sizeHint().height());
    }
    return {width, height};
}

QSize PromptChipRow::minimumSizeHint() const
{
    return {m_more->sizeHint().width(), sizeHint().height()};
}

// Fills the row greedily. With 300 px of room, a 30 px menu button and chips of 100, 100 and 90,
// the first two fit (the second needs 106 + 100 + 36 = 242), but the third would end at 302, so it
// goes to the menu and the button takes its place at 212. With 302 px all three fit and the button
// is hidden.
void PromptChipRow::refit()
{
    updateGeometry();
    const int room = width();
    const int moreWidth = m_more->sizeHint().width();
    const int height = sizeHint().height();
    QMenu *menu = m_more->menu();
    // The entries are rebuilt on each pass; without clearing, the overflowing chips would be
    // listed again after every resize.
    menu->clear();
    int x = 0;
    bool overflowing = false;
    for (qsizetype i = 0; i < m_chips.size(); ++i) {
        QToolButton *chip = m_chips.at(i);
        const int w = chip->sizeHint().width();
        // The last chip needs no room for the menu button after it.
        const int after = i + 1 < m_chips.size() ? spacing + moreWidth : 0;
        if (!overflowing && x + w + after <= room) {
            chip->setGeometry(x, (height - chip->sizeHint().height()) / 2, w, chip->sizeHint().height());
            chip->show();
            x += w + spacing;
            continue;
        }
        // Stays set for the rest of the loop: a later, narrower chip goes to the menu even if it
        // would fit, which keeps the requests in order.
        overflowing = true;
        chip->hide();
        QAction *action = menu->addAction(TextPainting::withoutMnemonic(chip->text()));
        // The entry clicks the hidden chip, so whatever is connected to the chip's clicked signal
        // serves both ways of choosing it.
        connect(action, &QAction::triggered, chip, &QToolButton::click);
    }
    m_more->setVisible(overflowing);
    if (overflowing)
        m_more->setGeometry(x, (height - m_more->sizeHint().height()) / 2, moreWidth, m_more->sizeHint().height());
}

void PromptChipRow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    refit();
}

TimelineInputBar::TimelineInputBar(AppSettings &settings, ChatDriver &chat, const QString &placeholder,
                                   bool showTopicsToggle, RelatedContextBox *related, QWidget *parent)
    : QWidget(parent)
    , m_settings(settings)
    , m_chat(chat)
    , m_showTopicsToggle(showTopicsToggle)
    , m_relatedBox(related)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(6);

    m_chipRow = new PromptChipRow(this);
    for (const QString &text : consultPromptSuggestions()) {
        auto *chip = new QToolButton(m_chipRow);
        chip->setText(text);
        chip->setAccessibleName(text);
        chip->setObjectName(QStringLiteral("consultChip"));
        chip->setAutoRaise(true);
        // A chip fills in the request without sending it. The text goes to the driver, and its
        // inputChanged signal brings it into the field, where it can still be edited.
        connect(chip, &QToolButton::clicked, this, [this, chip] { m_chat.setInput(chip->text()); });
        m_chips.append(chip);
    }
    m_chipRow->setChips(m_chips);
    // The shared object name is what makes the chip style sheet apply to the menu button as well.
    m_chipRow->moreButton()->setObjectName(QStringLiteral("consultChip"));
    column->addWidget(m_chipRow);

    auto *controls = new QHBoxLayout;
    controls->setSpacing(8);
    m_related = new QToolButton(this);
    m_topics = new QToolButton(this);
    // Toggles to assistive technology, checked while on: a click (or a toggle asked by assistive
    // technology) emits toggled, and the state then set is shown again by refresh().
    m_related->setAccessibleName(Tr::tr("関連の過去文脈を含めて質問"));
    m_topics->setAccessibleName(Tr::tr("書き起こし上部のトピック表示"));
    for (auto *b : {m_related, m_topics}) {
        b->setIconSize({16, 16});
        b->setAutoRaise(false);
        b->setCheckable(true);
        controls->addWidget(b, 0, Qt::AlignBottom);
    }
    m_field = new ChatInputField(this);
    m_field->setPrompt(placeholder);
    controls->addWidget(m_field, 1, Qt::AlignBottom);
    m_send = new QToolButton(this);
    m_send->setToolTip(Tr::tr("送信(Ctrl+Enter)"));
    m_send->setAccessibleName(Tr::tr("送信"));
    m_stop = new QToolButton(this);
    m_stop->setToolTip(Tr::tr("停止"));
    m_stop->setAccessibleName(Tr::tr("停止"));
    for (auto *b : {m_send, m_stop}) {
        b->setIconSize({buttonIcon, buttonIcon});
        b->setAutoRaise(true);
        controls->addWidget(b, 0, Qt::AlignBottom);
    }
    column->addLayout(controls);

    // A question that will be sent is announced first, so that the timeline follows it.
    const auto send = [this] {
        // Blank text, or a reply still running, gives no announcement, so the timeline does not
        // jump for a question that is not sent. The driver's send() is called in either case.
        if (!m_chat.isResponding() && !blank(m_chat.input()))
            Q_EMIT questionSent();
        m_chat.send();
    };
    connect(m_send, &QToolButton::clicked, this, send);
    connect(m_stop, &QToolButton::clicked, &m_chat, &ChatDriver::cancel);
    connect(m_field, &ChatInputField::submitted, this, send);
    auto *shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), this);
    // Active while the focus is on the bar or one of its children, so the shortcut does not act
    // from elsewhere in the window.
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    connect(shortcut, &QShortcut::activated, this, [this, send] {
        if (!m_chat.isResponding() && !blank(m_chat.input()))
            send();
    });
    connect(m_field, &QPlainTextEdit::textChanged, this, [this] {
        if (m_syncing)
            return;
        // The driver may emit inputChanged from within setInput(). The flag keeps that handler
        // from writing the text back into the field, which would throw the cursor to the end while
        // typing.
        m_syncing = true;
        m_chat.setInput(m_field->toPlainText());
        m_syncing = false;
        refresh();
    });
    connect(&m_chat, &ChatDriver::inputChanged, this, [this] {
        // The opposite direction: text set from outside, such as by a chip or cleared after
        // sending. Equal text is left alone, because setPlainText() would drop the cursor position
        // and the undo history.
        if (!m_syncing && m_field->toPlainText() != m_chat.input()) {
            m_syncing = true;
            m_field->setPlainText(m_chat.input());
            m_field->moveCursor(QTextCursor::End);
            m_syncing = false;
        }
        refresh();
    });
    connect(&m_chat, &ChatDriver::isRespondingChanged, this, &TimelineInputBar::refresh);
    connect(m_related, &QToolButton::toggled, this, [this](bool on) {
        // The box is held by a QPointer, which turns null if the box is destroyed before the bar;
        // every use of it checks for that.
        if (m_relatedBox)
            m_relatedBox->setEnabled(on);
        refresh();
    });
    connect(m_topics, &QToolButton::toggled, this, [this](bool on) {
        m_settings.setShowTranscriptTopics(on);
        refresh();
    });
    m_settings.showTranscriptTopics.subscribe(this, [this] { refresh(); });
    if (m_relatedBox) {
        connect(m_relatedBox, &RelatedContextBox::enabledChanged, this, &TimelineInputBar::refresh);
        connect(m_relatedBox, &RelatedContextBox::matchesChanged, this, &TimelineInputBar::refresh);
    }
    TextScaling::follow(settings, this, [this] {
        // The order matters: the prompt is elided with the field's font metrics, and the chips are
        // placed by their size hints, so the fonts have to be set before either. The accessible
        // name serves here as the full prompt.
        m_field->setFont(TextScaling::font(m_settings, TextStyle::Title3));
        m_field->setPrompt(m_field->accessibleName());
        for (auto *chip : m_chips)
            chip->setFont(TextScaling::font(m_settings, TextStyle::Caption));
        m_chipRow->moreButton()->setFont(TextScaling::font(m_settings, TextStyle::Caption));
        m_chipRow->refit();
        m_field->updateGeometry();
    });
    m_field->setPlainText(m_chat.input());
    // Called directly, so that the buttons get their first state even when there is no text to put
    // in the field.
    refresh();
}

QStringList TimelineInputBar::consultPromptSuggestions()
{
    return {Tr::tr("3行で要約して"), Tr::tr("決定事項を箇条書きで"),  Tr::tr("次のアクション(ToDo)を挙げて"),
            Tr::tr("重要な論点は?"), Tr::tr("結論と未解決の課題は?"), Tr::tr("議事録風にまとめて")};
}

void TimelineInputBar::setSuggestions(const QList<WebSuggestion> &runs)
{
    // Just whether there are any cards is kept, not the cards. Most updates of a growing list
    // leave that unchanged and return before the icons and style sheets are built again.
    const bool cards = !SuggestionPanelItem::flatten(runs).isEmpty();
    if (cards == m_hasCards)
        return;
    m_hasCards = cards;
    refresh();
}

QWidget *TimelineInputBar::chipRow() const
{
    return m_chipRow;
}

// Can be called at any time and repeatedly, as it reads all its state from the sources. Send and
// stop exclude each other, and the chips give way as soon as there is text other than white space.
void TimelineInputBar::refresh()
{
    const bool responding = m_chat.isResponding();
    const bool empty = blank(m_chat.input());
    m_chipRow->setVisible(empty && !responding);
    m_send->setVisible(!responding);
    m_send->setEnabled(!empty);
    m_stop->setVisible(responding);
    // Without matches there is no context to include, so the switch is hidden, though its on or
    // off state remains in the box.
    m_related->setVisible(m_relatedBox && !m_relatedBox->matches().isEmpty());
    m_topics->setVisible(m_showTopicsToggle && m_hasCards);
    const bool relatedOn = m_relatedBox && m_relatedBox->enabled();
    m_related->setToolTip(relatedOn ? Tr::tr("関連の過去文脈を含めて質問: ON(クリックでOFF)")
                                    : Tr::tr("関連の過去文脈を含めて質問: OFF(クリックでON)"));
    m_related->setAccessibleDescription(m_related->toolTip());
    const bool topicsOn = m_settings.showTranscriptTopics();
    m_topics->setToolTip(topicsOn ? Tr::tr("書き起こし上部のトピック表示: ON(クリックで隠す)")
                                  : Tr::tr("書き起こし上部のトピック表示: OFF(クリックで表示)"));
    m_topics->setAccessibleDescription(m_topics->toolTip());
    // Setting the check marks would otherwise emit toggled, whose handlers write the state back
    // and call refresh() again. The blockers last until the end of this function.
    const QSignalBlocker quietRelated(m_related);
    const QSignalBlocker quietTopics(m_topics);
    m_related->setChecked(relatedOn);
    m_topics->setChecked(topicsOn);
    // Comes last because the colour of the send icon depends on the enabled state set above.
    refreshIcons();
}

void TimelineInputBar::refreshIcons()
{
    const QPalette &pal = palette();
    // The icons are made for the pixel ratio at the time of the call, and with colours taken from
    // the current palette, so they do not adapt by themselves.
    const qreal dpr = devicePixelRatioF();
    const QColor orange = ViewColors::named(NamedColor::Orange, pal);
    const QColor secondary = ViewColors::named(NamedColor::Secondary, pal);
    const bool relatedOn = m_relatedBox && m_relatedBox->enabled();
    m_related->setIcon(
        SymbolIcons::icon(relatedOn ? Symbol::ClockArrow : Symbol::Clock, 16, relatedOn ? orange : secondary, dpr));
    const bool topicsOn = m_settings.showTranscriptTopics();
    m_topics->setIcon(SymbolIcons::icon(topicsOn ? Symbol::RectangleTopHalf : Symbol::Rectangle, 16,
                                        topicsOn ? orange : secondary, dpr));
    const QColor accent = pal.color(QPalette::Highlight);
    m_send->setIcon(SymbolIcons::icon(Symbol::PaperPlane, buttonIcon,
                                      m_send->isEnabled() ? accent : ViewColors::named(NamedColor::Tertiary, pal),
                                      dpr));
    m_stop->setIcon(SymbolIcons::icon(Symbol::StopCircle, buttonIcon, ViewColors::named(NamedColor::Red, pal), dpr));
    // The chips: capsules of a faint fill of the text colour. The focus shows as a ring in the
    // capsule's edge, which is there unfocused too, in the fill, so that the chip keeps its size.
    const QColor fill = ViewColors::withOpacity(pal.color(QPalette::WindowText), 0.09);
    // The first four places take the fill as red, green, blue and a fractional alpha, the fifth
    // the focus colour. The last rule removes the arrow that a tool button with a menu would draw
    // beside its "…".
    const QString style =
        QStringLiteral("QToolButton#consultChip { border: 2px solid transparent; border-radius: 10px;"
                       " padding: 3px 8px; background-color: rgba(%1, %2, %3, %4); color: palette(window-text); }"
                       " QToolButton#consultChip:focus { border-color: %5; }"
                       " QToolButton#consultChip::menu-indicator { image: none; width: 0px; }")
            .arg(fill.red())
            .arg(fill.green())
            .arg(fill.blue())
            .arg(fill.alphaF())
            .arg(ViewColors::focusRing(pal).name());
    for (auto *chip : m_chips)
        chip->setStyleSheet(style);
    m_chipRow->moreButton()->setStyleSheet(style);
    // Padding and border from the style sheet change the chips' size hints, so the places computed
    // earlier no longer hold.
    m_chipRow->refit();
}

void TimelineInputBar::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // Colours are baked into the icons and the style sheet, so a switch between light and dark has
    // to build both again.
    if (event->type() == QEvent::PaletteChange)
        refreshIcons();
}

void TimelineInputBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The bar paints its own background, so that what lies behind it does not show between the
    // controls.
    painter.fillRect(rect(), palette().color(QPalette::Window));
}

} // namespace tovra
