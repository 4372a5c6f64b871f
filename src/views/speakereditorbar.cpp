/*
 * Shows one chip per speaker and lets the user rename a speaker in a popup. A chip's click runs
 * beginEditing, the popup's committed signal runs commit, and commit reads the host's map, changes
 * one entry, writes it back and rebuilds the chips. m_popup and m_editing describe the same open
 * popup, and the order in which they change matters because closing a popup sends dismissed back
 * to the bar. The names and setNames callbacks are called unchecked, so both must be set; onRename
 * may be empty.
 */
#include "views/speakereditorbar.h"

#include "audio/diarizationservice.h"
#include "core/text/catalogue.h"
#include "widgets/applicationstyle.h"
#include "widgets/symbolicons.h"
#include "widgets/textscaling.h"
#include "widgets/viewcolors.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

namespace tovra {

SpeakerRenamePopup::SpeakerRenamePopup(qint64 speaker, const QString &draft, QWidget *parent)
    : QFrame(parent, Qt::Popup)
    , m_speaker(speaker)
{
    // The popup deletes itself once closed, so the bar holds it through a QPointer that turns null
    // by itself.
    setAttribute(Qt::WA_DeleteOnClose);
    setFrameShape(QFrame::StyledPanel);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);
    auto *title = new QLabel(Tr::tr("話者名を変更"), this);
    title->setFont(TextScaling::font(TextScale::Standard, TextStyle::Headline));
    layout->addWidget(title);
    m_field = new QLineEdit(draft, this);
    m_field->setPlaceholderText(DiarizationService::defaultName(speaker));
    m_field->setMinimumWidth(200);
    m_field->setAccessibleName(Tr::tr("話者名を変更"));
    layout->addWidget(m_field);
    auto *row = new QHBoxLayout;
    m_reset = new QPushButton(Tr::tr("既定に戻す"), this);
    m_save = new QPushButton(Tr::tr("保存"), this);
    m_save->setDefault(true);
    m_save->setToolTip(Tr::tr("保存 (Ctrl+Return)"));
    row->addWidget(m_reset);
    row->addStretch(1);
    row->addWidget(m_save);
    layout->addLayout(row);

    connect(m_field, &QLineEdit::returnPressed, this, [this] { Q_EMIT committed(m_speaker, m_field->text()); });
    connect(m_save, &QPushButton::clicked, this, [this] { Q_EMIT committed(m_speaker, m_field->text()); });
    // A reset is an empty draft: commit removes the custom name for it.
    connect(m_reset, &QPushButton::clicked, this, [this] {
        m_field->clear();
        Q_EMIT committed(m_speaker, QString());
    });
    setTabOrder(m_field, m_reset);
    setTabOrder(m_reset, m_save);
}

void SpeakerRenamePopup::keyPressEvent(QKeyEvent *event)
{
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        && (event->modifiers() & Qt::ControlModifier)) {
        Q_EMIT committed(m_speaker, m_field->text());
        return;
    }
    // QWidget's own handler closes a Qt::Popup window on Escape, so the other keys must go on to
    // the base class.
    QFrame::keyPressEvent(event);
}

// A click outside, Escape and close() all end in hiding, so this one place reports them all, the
// close after a commit included.
void SpeakerRenamePopup::hideEvent(QHideEvent *event)
{
    QFrame::hideEvent(event);
    Q_EMIT dismissed();
}

SpeakerChipButton::SpeakerChipButton(const AppSettings &settings, qint64 speaker, const QString &name, QWidget *parent)
    : QAbstractButton(parent)
    , m_speaker(speaker)
    , m_chip(new SpeakerChip(settings, name, SpeakerPalette::color(speaker), this))
{
    // The mouse passes through the child, so the button gets the hover and the clicks.
    m_chip->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_chip->move(2, 2);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setAccessibleName(name);
    setToolTip(Tr::tr("話者名を変更"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize SpeakerChipButton::sizeHint() const
{
    // Leaves 2 px on each side of the chip, which sits at (2, 2), for the focus ring: a chip of 40
    // × 14 gives a button of 44 × 18.
    return m_chip->sizeHint() + QSize(4, 4);
}

void SpeakerChipButton::paintEvent(QPaintEvent *)
{
    // No layout manages the chip, and its size hint changes with the text size, so it is fitted
    // here on each paint.
    m_chip->resize(m_chip->sizeHint());
    if (!hasFocus())
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    FocusRing::draw(p, rect(), palette(), height() / 2.0);
}

SpeakerEditorBar::SpeakerEditorBar(const AppSettings &settings, QList<qint64> indices, std::function<Names()> names,
                                   std::function<void(const Names &)> setNames, std::function<void()> onRename,
                                   QWidget *parent)
    : QWidget(parent)
    , m_settings(settings)
    , m_indices(std::move(indices))
    , m_names(std::move(names))
    , m_setNames(std::move(setNames))
    , m_onRename(std::move(onRename))
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    m_icon = new QLabel(this);
    layout->addWidget(m_icon);
    m_chips = new QHBoxLayout;
    m_chips->setSpacing(8);
    layout->addLayout(m_chips);
    layout->addStretch(1);
    // Both calls use widgets made above, m_icon and m_chips, so they come last.
    refreshIcon();
    refresh();
}

QList<SpeakerChipButton *> SpeakerEditorBar::chips() const
{
    return findChildren<SpeakerChipButton *>(Qt::FindDirectChildrenOnly);
}

void SpeakerEditorBar::refresh()
{
    for (SpeakerChipButton *chip : chips()) {
        // The list may be rebuilt from a click of one of its own entries.
        chip->hide();
        // Deletion waits for the event loop, as the chip may still be handling its click; losing
        // its parent now keeps it out of chips() meanwhile.
        chip->setParent(nullptr);
        chip->deleteLater();
    }
    const Names names = m_names();
    for (const qint64 speaker : m_indices) {
        auto *chip = new SpeakerChipButton(m_settings, speaker, SpeakerPalette::display(speaker, names), this);
        connect(chip, &QAbstractButton::clicked, this, [this, speaker] { beginEditing(speaker); });
        m_chips->addWidget(chip);
        chip->show(); // added to a bar that may already be shown
    }
}

void SpeakerEditorBar::setIndices(QList<qint64> indices)
{
    if (indices == m_indices)
        return;
    m_indices = std::move(indices);
    // Checked against the new numbers. A popup whose speaker is still there stays open while the
    // chips behind it are replaced.
    if (m_popup && m_editing && !m_indices.contains(*m_editing))
        m_popup->close();
    refresh();
}

void SpeakerEditorBar::beginEditing(qint64 speaker)
{
    // Closing the old popup resets m_editing through dismissed, so the new speaker may be set only
    // after this.
    if (m_popup)
        m_popup->close();
    const Names names = m_names();
    m_editing = speaker;
    auto *popup = new SpeakerRenamePopup(speaker, names.value(QString::number(speaker)), this);
    m_popup = popup;
    connect(popup, &SpeakerRenamePopup::committed, this, &SpeakerEditorBar::commit);
    // Only the popup the bar holds at that moment may clear m_editing; one already replaced or let
    // go by commit changes nothing.
    connect(popup, &SpeakerRenamePopup::dismissed, this, [this, popup] {
        if (m_popup == popup)
            m_editing.reset();
    });
    // Without a chip for the speaker, the popup opens under the bar itself.
    QWidget *anchor = this;
    for (SpeakerChipButton *chip : chips()) {
        if (chip->speaker() == speaker)
            anchor = chip;
    }
    popup->adjustSize();
    popup->move(anchor->mapToGlobal(QPoint(0, anchor->height() + 4)));
    popup->show();
    popup->field()->setFocus(Qt::PopupFocusReason);
}

void SpeakerEditorBar::commit(qint64 speaker, const QString &draft)
{
    const QString name = draft.trimmed();
    // Reads the map afresh, so other names changed while the popup was open are kept. For speaker
    // 3, " Aki " stores "Aki" under "3", and "  " removes that entry.
    Names names = m_names();
    if (name.isEmpty())
        names.remove(QString::number(speaker));
    else
        names.insert(QString::number(speaker), name);
    m_setNames(names);
    m_editing.reset();
    if (m_popup) {
        SpeakerRenamePopup *popup = m_popup;
        // Cleared before close(), so the dismissed signal that close() causes no longer matches
        // the bar's popup.
        m_popup = nullptr;
        popup->close();
    }
    if (m_onRename)
        m_onRename();
    // Runs after the host's callback, so the chips show the names as the host then has them.
    refresh();
}

void SpeakerEditorBar::refreshIcon()
{
    m_icon->setPixmap(SymbolIcons::pixmap(Symbol::PersonWave, 13, ViewColors::named(NamedColor::Secondary, palette()),
                                          devicePixelRatioF()));
}

void SpeakerEditorBar::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The icon is a pixmap already drawn in a palette colour, so it has to be made again.
    if (event->type() == QEvent::PaletteChange)
        refreshIcon();
}

} // namespace tovra
