/*
 * Builds one fixed row of widgets per preset model and then shows, hides and fills those widgets
 * to match what the row source reports. The source's changed signal and refresh() both lead to
 * update(), which passes each row to updateRow(). Button clicks go back to the source by model id,
 * so a click alters no row directly. Deletion takes a detour: askDelete() opens a dialog, and its
 * finished signal leads to confirmed(), which checks again before it calls the source. The source
 * is held by reference and must outlive the section.
 */
#include "settings_ui/modelsection.h"

#include "core/text/catalogue.h"
#include "settings_ui/formparts.h"
#include "widgets/symbolicons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace tovra {

using formparts::Tone;

namespace {

// The button carries no text, so the help string serves both as tooltip and as its name for a
// screen reader. Row code replaces that name with one that includes the model.
QToolButton *iconButton(Symbol symbol, const QString &help, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setIcon(SymbolIcons::sizedIcon(symbol, formparts::toneColor(Tone::Secondary, *parent)));
    button->setToolTip(help);
    button->setAccessibleName(help);
    return button;
}

// Shared by the delete button's tooltip and the status line, so a blocked deletion reads the same
// in both places.
QString inUseHelp()
{
    return Tr::tr("録音中は使用中のモデルを削除できません");
}

} // namespace

// The list of models is read from the source once, here. A preset that the source adds later gets
// no row, because update() walks this copy.
ModelSection::ModelSection(const QString &title, ModelRowSource &source, InUse inUse, const QStringList &notes,
                           QWidget *parent)
    : QGroupBox(title, parent)
    , m_source(source)
    , m_inUse(std::move(inUse))
    , m_models(source.models())
{
    auto *layout = new QVBoxLayout(this);
    layout->setSpacing(8);
    for (const ModelRowSource::Model &model : m_models) {
        Row row;
        row.widget = new QWidget(this);
        // Child names such as "cancel" repeat in every row, so a lookup by object name has to find
        // the row widget first and search inside it.
        row.widget->setObjectName(QStringLiteral("row:") + model.id);
        auto *rowLayout = new QVBoxLayout(row.widget);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        rowLayout->setSpacing(2);
        auto *line = new QHBoxLayout;
        line->setSpacing(6);
        auto *names = new QVBoxLayout;
        names->setSpacing(1);
        auto *name = new QLabel(model.displayName, row.widget);
        name->setTextFormat(Qt::PlainText);
        names->addWidget(name);
        names->addWidget(formparts::caption(model.note, row.widget, Tone::Secondary, true));
        line->addLayout(names, 1);

        row.spinner = new QProgressBar(row.widget);
        row.spinner->setObjectName(QStringLiteral("spinner"));
        // A range of 0 to 0 is how Qt is told to draw a busy indicator instead of a proportion.
        row.spinner->setRange(0, 0);
        row.spinner->setTextVisible(false);
        row.spinner->setFixedSize(36, 10);
        row.bar = new QProgressBar(row.widget);
        row.bar->setObjectName(QStringLiteral("bar"));
        // Thousandths rather than percent, so that the bar moves in steps of a tenth of a percent.
        row.bar->setRange(0, 1000);
        row.bar->setTextVisible(false);
        row.bar->setFixedWidth(90);
        row.progressText = formparts::caption(QString(), row.widget);
        row.progressText->setObjectName(QStringLiteral("progress"));
        row.progressText->setWordWrap(false);
        QFont digits = row.progressText->font();
        // Digits of equal width keep the text from jittering as the numbers change during a
        // download.
        digits.setFamily(QStringLiteral("monospace"));
        digits.setStyleHint(QFont::Monospace);
        row.progressText->setFont(digits);
        row.cancel = iconButton(Symbol::ProcessStop, Tr::tr("キャンセル"), row.widget);
        row.cancel->setObjectName(QStringLiteral("cancel"));
        // The row's buttons are named after its model: a screen reader reads each out of its row.
        row.cancel->setAccessibleName(Tr::tr("%1 の取得をキャンセル").arg(model.displayName));
        row.installed = formparts::caption(QStringLiteral("✔ ") + Tr::tr("導入済み"), row.widget, Tone::Green);
        row.installed->setObjectName(QStringLiteral("installed"));
        row.installed->setWordWrap(false);
        row.size = formparts::caption(QString(), row.widget, Tone::Secondary, true);
        row.size->setObjectName(QStringLiteral("size"));
        row.size->setWordWrap(false);
        row.incomplete = formparts::caption(QString(), row.widget, Tone::Orange);
        row.incomplete->setObjectName(QStringLiteral("incomplete"));
        row.incomplete->setWordWrap(false);
        row.resume = new QPushButton(Tr::tr("再開"), row.widget);
        row.resume->setObjectName(QStringLiteral("resume"));
        row.resume->setAccessibleName(Tr::tr("%1 の取得を再開").arg(model.displayName));
        row.remove = iconButton(Symbol::UserTrash, Tr::tr("モデルデータを削除"), row.widget);
        row.remove->setObjectName(QStringLiteral("delete"));
        row.remove->setAccessibleName(Tr::tr("%1 のモデルデータを削除").arg(model.displayName));
        row.get = new QPushButton(Tr::tr("取得"), row.widget);
        row.get->setObjectName(QStringLiteral("get"));
        row.get->setAccessibleName(Tr::tr("%1 を取得").arg(model.displayName));
        // The list order is the order on screen. Hidden widgets take no room in the layout, so
        // each state shows its own subset closed up: an installed row, for example, shows the
        // installed mark, size and delete button side by side.
        for (QWidget *widget :
             std::initializer_list<QWidget *>{row.spinner, row.bar, row.progressText, row.cancel, row.installed,
                                              row.size, row.incomplete, row.resume, row.remove, row.get})
            line->addWidget(widget, 0, Qt::AlignVCenter);
        rowLayout->addLayout(line);
        row.cannotRun = formparts::caption(QString(), row.widget, Tone::Secondary, true);
        row.cannotRun->setObjectName(QStringLiteral("cannotRun"));
        rowLayout->addWidget(row.cannotRun);
        row.error = formparts::caption(QString(), row.widget, Tone::Red, true);
        row.error->setObjectName(QStringLiteral("error"));
        rowLayout->addWidget(row.error);
        layout->addWidget(row.widget);

        // The handlers run long after this loop has moved on, so they capture the id, or the whole
        // model for deletion, by value.
        const QString id = model.id;
        connect(row.cancel, &QToolButton::clicked, this, [this, id] { m_source.cancel(id); });
        connect(row.get, &QPushButton::clicked, this, [this, id] { m_source.download(id); });
        connect(row.resume, &QPushButton::clicked, this, [this, id] { m_source.download(id); });
        connect(row.remove, &QToolButton::clicked, this, [this, model] { askDelete(model); });
        // The hash stores a copy of the pointers, while the widgets belong to their Qt parents.
        // Ids must be unique, since a second insert under the same id would replace the first
        // row's entry and leave its widgets without updates.
        m_rows.insert(model.id, row);
    }
    for (const QString &note : notes)
        layout->addWidget(formparts::caption(note, this, Tone::Secondary, true));
    m_status = formparts::caption(QString(), this, Tone::Red);
    m_status->setObjectName(QStringLiteral("status"));
    m_status->hide();
    layout->addWidget(m_status);

    // Connected once the rows and the status line exist, followed by a first draw, because the
    // widgets were created without regard to the current state.
    connect(&m_source, &ModelRowSource::changed, this, &ModelSection::update);
    update();
}

void ModelSection::refresh()
{
    // The redraw that follows does not rely on the rescan emitting changed.
    m_source.refreshDisk();
    update();
}

void ModelSection::update()
{
    // Each id in m_models was inserted into m_rows by the constructor. For an unknown id,
    // operator[] would create a row of null pointers, which updateRow() would dereference.
    for (const ModelRowSource::Model &model : std::as_const(m_models))
        updateRow(model, m_rows[model.id]);
}

// Sets the visibility of each state-dependent widget on every call, so a row can go from one state
// to another without anything left over from the last one.
void ModelSection::updateRow(const ModelRowSource::Model &model, Row &row)
{
    const ModelRowState state = rowState(m_source, model.id);
    const std::optional<ModelActivity> activity = m_source.activity(model.id);
    const bool working = state == ModelRowState::Working;
    // The activity is dereferenced only behind working, which relies on rowState() giving Working
    // just when the source reports an activity.
    const bool loading = working && activity->loading;
    // The bar needs a known fraction. Loading, or a download whose fraction is missing, gets the
    // spinner instead, so exactly one of the two shows while the row is working.
    const bool known = working && !loading && activity->fraction.has_value();
    row.spinner->setVisible(working && !known);
    row.bar->setVisible(known);
    row.progressText->setVisible(working);
    row.cancel->setVisible(working);
    if (working) {
        if (loading) {
            row.progressText->setText(Tr::tr("読み込み中…"));
        } else if (known) {
            // A fraction of 0.25 sets the bar to 250 of 1000 and the text to "25%".
            row.bar->setValue(static_cast<int>(*activity->fraction * 1000));
            row.progressText->setText(percentText(*activity->fraction));
        } else {
            row.progressText->setText(sizeText(activity->bytes));
        }
    }
    const qint64 bytes = m_source.diskBytes(model.id);
    row.installed->setVisible(state == ModelRowState::Installed);
    row.size->setVisible(state == ModelRowState::Installed);
    row.size->setText(sizeText(bytes));
    row.incomplete->setVisible(state == ModelRowState::Incomplete);
    row.incomplete->setText(Tr::tr("未完了(%1)").arg(sizeText(bytes)));
    row.resume->setVisible(state == ModelRowState::Incomplete);
    const bool deletable = state == ModelRowState::Installed || state == ModelRowState::Incomplete;
    row.remove->setVisible(deletable);
    // The callback may be empty, in which case nothing counts as in use. It is asked only for rows
    // that show the delete button.
    const bool inUse = deletable && m_inUse && m_inUse(model.id);
    row.remove->setEnabled(!inUse);
    row.remove->setToolTip(inUse ? inUseHelp() : Tr::tr("モデルデータを削除"));
    row.get->setVisible(state == ModelRowState::NotInstalled);
    // Nothing this build cannot run is fetched: the buttons stay in their place, off, and the row
    // says why.
    const std::optional<QString> cannotRun = m_source.cannotRun();
    const QString why = cannotRun ? Tr::tr("取得できません: %1").arg(*cannotRun) : QString();
    for (QPushButton *fetch : {row.get, row.resume}) {
        fetch->setEnabled(!cannotRun);
        fetch->setToolTip(why);
    }
    row.cannotRun->setVisible(cannotRun
                              && (state == ModelRowState::NotInstalled || state == ModelRowState::Incomplete));
    row.cannotRun->setText(why);
    // The error is independent of the row's state, so it can stand below a row that offers a fresh
    // download or a resume. It disappears once the source stops reporting one.
    const std::optional<QString> error = m_source.error(model.id);
    row.error->setVisible(error.has_value());
    row.error->setText(error.value_or(QString()));
}

void ModelSection::askDelete(const ModelRowSource::Model &model)
{
    // One confirmation at a time: a second request would overwrite m_pending while the first
    // dialog still names another model.
    if (m_confirm)
        return;
    m_pending = model.id;
    // Clears away the refusal of an earlier deletion. The text stays in the label, which is why
    // statusText() tests whether it is hidden.
    m_status->hide();
    m_confirm = new QMessageBox(QMessageBox::Warning, Tr::tr("モデルデータを削除しますか?"),
                                Tr::tr("「%1」のモデルデータ(%2)を削除します。必要になれば再取得できます。")
                                    .arg(model.displayName, sizeText(m_source.diskBytes(model.id))),
                                QMessageBox::NoButton, this);
    // Keeps a model name that contains markup characters from being rendered as rich text.
    m_confirm->setTextFormat(Qt::PlainText);
    QPushButton *remove = m_confirm->addButton(Tr::tr("削除"), QMessageBox::DestructiveRole);
    remove->setObjectName(QStringLiteral("confirmDelete"));
    QPushButton *cancel = m_confirm->addButton(Tr::tr("キャンセル"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("confirmCancel"));
    // Enter and Escape both land on cancel, so deleting takes a deliberate choice of the other
    // button.
    m_confirm->setDefaultButton(cancel);
    m_confirm->setEscapeButton(cancel);
    // The clicked button is read before confirmed() runs, because confirmed() clears m_confirm.
    connect(m_confirm, &QMessageBox::finished, this,
            [this, remove] { confirmed(m_confirm->clickedButton() == remove); });
    // open() returns at once and the outcome arrives through finished, so downloads and recordings
    // can change while the dialog is up.
    m_confirm->open();
}

void ModelSection::confirmed(bool remove)
{
    // The id is copied out and the pending state cleared first, so every return below leaves the
    // section ready for another askDelete().
    const std::optional<QString> id = m_pending;
    m_pending.reset();
    // This runs inside the dialog's own finished signal, so the dialog must survive until control
    // is back in the event loop.
    m_confirm->deleteLater();
    m_confirm = nullptr;
    if (!remove || !id)
        return;
    // A recording may have started while the dialog was open.
    if (m_inUse && m_inUse(*id)) {
        m_status->setText(inUseHelp());
        m_status->show();
        update();
        return;
    }
    // A returned text means that the deletion was refused. On success the status line stays
    // hidden, as askDelete() left it.
    if (const std::optional<QString> refused = m_source.deleteModel(*id)) {
        m_status->setText(*refused);
        m_status->show();
    }
    update();
}

QString ModelSection::statusText() const
{
    // isHidden() looks at the label's own flag. isVisible() would also be false whenever the
    // section itself is off screen, and the message would seem to be gone.
    return m_status->isHidden() ? QString() : m_status->text();
}

} // namespace tovra
