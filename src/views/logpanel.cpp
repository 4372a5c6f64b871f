/*
 * Shows the store's log lines in a read-only text view and updates it by small edits. Each Logs
 * change from the store runs refresh(), which compares the store's lines with m_shown, the copy of
 * what the view holds, and edits only the difference. m_shown must match the document, so the text
 * is changed nowhere else. applyLook() sets fonts, icons and tone, and runs again when the palette
 * changes.
 */
#include "views/logpanel.h"

#include "core/text/catalogue.h"
#include "session/transcriptstore.h"
#include "widgets/symbolicons.h"
#include "widgets/textpainting.h"
#include "widgets/textscaling.h"
#include "widgets/viewcolors.h"

#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace tovra {

// Both references are kept, so the settings and the store must outlive the panel.
LogPanel::LogPanel(const AppSettings &settings, const TranscriptStore &store, QWidget *parent)
    : QWidget(parent)
    , m_settings(settings)
    , m_store(store)
{
    setAccessibleName(Tr::tr("ログ"));
    auto *column = new QVBoxLayout(this);
    // The 1 px at the top is left free for the separator that paintEvent() draws.
    column->setContentsMargins(0, 1, 0, 0);
    column->setSpacing(0);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(12, 5, 8, 5);
    header->setSpacing(8);
    m_title = new QLabel(Tr::tr("ログ"), this);
    m_count = new QLabel(this);
    m_count->setTextFormat(Qt::PlainText);
    m_copy = TextPainting::smallButton(Tr::tr("コピー"), this, Tr::tr("ログをすべてコピー"));
    m_close = new QToolButton(this);
    m_close->setAutoRaise(true);
    m_close->setToolTip(Tr::tr("ログを閉じる"));
    m_close->setAccessibleName(Tr::tr("ログを閉じる"));
    header->addWidget(m_title);
    header->addWidget(m_count);
    header->addStretch(1);
    header->addWidget(m_copy);
    header->addWidget(m_close);
    column->addLayout(header);

    m_text = new QPlainTextEdit(this);
    m_text->setReadOnly(true);
    m_text->setFrameShape(QFrame::StyledPanel); // whose frame holds the focus ring
    m_text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Otherwise the appends and removals in refresh() would be recorded for undo.
    m_text->setUndoRedoEnabled(false);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_text->setPlaceholderText(Tr::tr("ログはまだありません"));
    m_text->setAccessibleName(Tr::tr("ログ"));
    m_text->document()->setDocumentMargin(12);
    column->addWidget(m_text, 1);

    connect(m_copy, &QPushButton::clicked, this,
            [this] { QGuiApplication::clipboard()->setText(m_store.logs().join(u'\n')); });
    connect(m_close, &QToolButton::clicked, this, &LogPanel::closeRequested);
    connect(&m_store, &TranscriptStore::changed, this, [this](TranscriptStore::Field field) {
        if (field == TranscriptStore::Field::Logs)
            refresh();
    });
    TextScaling::follow(settings, this, [this] { applyLook(); });
    refresh();
}

QStringList LogPanel::shownLines() const
{
    return m_shown;
}

bool LogPanel::isAtEnd() const
{
    const QScrollBar *bar = m_text->verticalScrollBar();
    // Also true when all lines fit, since the maximum is then 0.
    return bar->value() >= bar->maximum();
}

void LogPanel::refresh()
{
    const QStringList &lines = m_store.logs();
    // Count and button are set before the early return: on the first call with an empty log
    // nothing differs, yet both still need their state.
    m_count->setText(Tr::tr("%n 行", nullptr, int(lines.size())));
    m_copy->setEnabled(!lines.isEmpty());
    if (lines == m_shown)
        return;
    QScrollBar *bar = m_text->verticalScrollBar();
    // Taken before the edits, which move the maximum.
    const bool following = bar->value() >= bar->maximum();
    // The controller appends at the end and drops from the start: the lines still shown are the
    // shown ones less some of the oldest.
    qsizetype dropped = 0;
    // Finds the smallest number of oldest lines to drop so that the rest begins the new list:
    // shown a, b, c and new b, c, d give dropped 1 and kept 2. With no overlap, dropped reaches
    // the full size and the text is set afresh.
    while (dropped < m_shown.size()) {
        const qsizetype kept = m_shown.size() - dropped;
        if (kept <= lines.size() && std::equal(m_shown.cbegin() + dropped, m_shown.cend(), lines.cbegin()))
            break;
        ++dropped;
    }
    const qsizetype kept = m_shown.size() - dropped;
    if (kept == 0) {
        m_text->setPlainText(lines.join(u'\n'));
    } else {
        // The scroll bar counts lines: a reader who scrolled up keeps the lines in view.
        const int scrolled = bar->value();
        QTextCursor cursor(m_text->document());
        cursor.movePosition(QTextCursor::Start);
        // Selects the dropped lines with their line breaks, so the first kept line moves to the
        // top; with dropped 0 the selection is empty.
        cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, int(dropped));
        cursor.removeSelectedText();
        for (qsizetype i = kept; i < lines.size(); ++i)
            m_text->appendPlainText(lines[i]);
        // Scrolled to 40 with 3 lines dropped, the bar goes to 37; it stops at 0 when the lines in
        // view were dropped themselves.
        if (!following)
            bar->setValue(std::max(0, scrolled - int(dropped)));
    }
    m_shown = lines;
    if (following)
        bar->setValue(bar->maximum());
}

void LogPanel::applyLook()
{
    m_title->setFont(TextScaling::font(m_settings, TextStyle::Headline));
    m_count->setFont(TextScaling::font(m_settings, TextStyle::Caption));
    m_text->setFont(TextScaling::font(m_settings, TextStyle::Callout));
    const int side = QFontMetrics(m_title->font()).height();
    m_close->setIcon(SymbolIcons::drawn(Symbol::CloseCircle, side, ViewColors::named(NamedColor::Secondary, palette()),
                                        devicePixelRatioF()));
    m_close->setIconSize(QSize(side, side));
    m_copy->setIcon(
        SymbolIcons::icon(Symbol::DocumentText, 14, palette().color(QPalette::ButtonText), devicePixelRatioF()));
    ViewColors::setTone(m_count, NamedColor::Secondary, palette());
}

void LogPanel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), ViewColors::barFill(palette()));
    painter.setPen(ViewColors::separator(palette()));
    painter.drawLine(rect().topLeft(), rect().topRight());
}

void LogPanel::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // applyLook() uses the child widgets, and m_close is null until the constructor has made it.
    if (event->type() == QEvent::PaletteChange && m_close)
        applyLook();
}

void LogPanel::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Shown again: the end is in view.
    QScrollBar *bar = m_text->verticalScrollBar();
    bar->setValue(bar->maximum());
}

} // namespace tovra
