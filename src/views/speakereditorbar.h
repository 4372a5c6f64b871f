#pragma once

#include "views/speakerpalette.h"

#include <QAbstractButton>
#include <QFrame>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace tovra {

class AppSettings;

// The small window of one speaker's name: a field whose placeholder is the default name,
// "既定に戻す" and "保存". Return or Ctrl+Return in it commits; a click outside or Escape closes it
// and drops the draft.
class SpeakerRenamePopup final : public QFrame
{
    Q_OBJECT

public:
    SpeakerRenamePopup(qint64 speaker, const QString &draft, QWidget *parent = nullptr);

    qint64 speaker() const { return m_speaker; }
    QLineEdit *field() const { return m_field; }
    QPushButton *resetButton() const { return m_reset; }
    QPushButton *saveButton() const { return m_save; }

Q_SIGNALS:
    void committed(qint64 speaker, const QString &draft);
    void dismissed();

protected:
    void hideEvent(QHideEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    qint64 m_speaker;
    QLineEdit *m_field;
    QPushButton *m_reset;
    QPushButton *m_save;
};

// One speaker's chip as a button.
class SpeakerChipButton final : public QAbstractButton
{
    Q_OBJECT

public:
    SpeakerChipButton(const AppSettings &settings, qint64 speaker, const QString &name, QWidget *parent = nullptr);
    qint64 speaker() const { return m_speaker; }
    SpeakerChip *chip() const { return m_chip; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    qint64 m_speaker;
    SpeakerChip *m_chip;
};

// The row of speaker chips over a saved session's transcript; a chip opens the popup that names
// its speaker or returns it to the default name. The bar keeps no names: it reads and writes the
// host's map through the two callbacks and calls onRename after each committed change.
class SpeakerEditorBar final : public QWidget
{
    Q_OBJECT

public:
    using Names = SpeakerPalette::Names;

    SpeakerEditorBar(const AppSettings &settings, QList<qint64> indices, std::function<Names()> names,
                     std::function<void(const Names &)> setNames, std::function<void()> onRename,
                     QWidget *parent = nullptr);

    // The speaker whose popup is open.
    std::optional<qint64> editing() const { return m_editing; }
    SpeakerRenamePopup *popup() const { return m_popup; }
    QList<SpeakerChipButton *> chips() const;

    // Opens the popup of a speaker, its field holding the custom name (empty without one).
    void beginEditing(qint64 speaker);
    // Stores the draft for a speaker: trimmed, an empty one removes the custom name.
    void commit(qint64 speaker, const QString &draft);
    // Rebuilds the chips from the host's map.
    void refresh();
    // The speakers of the record shown, when a reloaded record brings other speaker numbers; an
    // open popup of a speaker who is gone closes.
    void setIndices(QList<qint64> indices);
    const QList<qint64> &indices() const { return m_indices; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void refreshIcon();

    const AppSettings &m_settings;
    QList<qint64> m_indices;
    std::function<Names()> m_names;
    std::function<void(const Names &)> m_setNames;
    std::function<void()> m_onRename;
    std::optional<qint64> m_editing;
    QPointer<SpeakerRenamePopup> m_popup;
    QLabel *m_icon;
    QHBoxLayout *m_chips;
};

} // namespace tovra
