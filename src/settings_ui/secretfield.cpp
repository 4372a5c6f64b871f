/*
 * Saves and loads keys without making the user interface wait: the store is called from jobs on a
 * queue, and the results return to the writer's thread as queued calls. A field sends each edit to
 * the writer, which keeps just the newest waiting text per account, and shows or hides its error
 * line by the outcome. One mutex guards the waiting texts and the job count; it is not held during
 * the store calls.
 */
#include "settings_ui/secretfield.h"

#include "core/async/serialqueue.h"
#include "core/services/secretstore.h"
#include "core/text/catalogue.h"
#include "settings_ui/formparts.h"

#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace tovra {

SecretWriter::SecretWriter(SecretStore &store, QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_queue(std::make_unique<SerialQueue>(QStringLiteral("jp.co.kelb.Tovra.keys")))
{}

// The waiting jobs use the mutex, the map and the store, so they have to finish while these still
// exist.
SecretWriter::~SecretWriter()
{
    m_queue.reset(); // runs what is still waiting
}

// Posts one job per call, but quick edits share one map entry. If "a", "ab" and "abc" arrive
// before the first job runs, that job writes "abc" and the other two find nothing and report
// nothing.
void SecretWriter::write(const QString &account, const QString &text)
{
    {
        const std::lock_guard lock(m_mutex);
        // An empty text is kept as an inner nullopt, which differs from having no entry: the job
        // still passes it to the store.
        m_waiting.insert(account, text.isEmpty() ? std::nullopt : std::optional<QString>(text));
        ++m_outstanding;
    }
    const LifetimeGuard::Watch watch = m_guard.watch();
    m_queue->post([this, watch, account] {
        std::optional<std::optional<QString>> value;
        {
            const std::lock_guard lock(m_mutex);
            const auto it = m_waiting.find(account);
            if (it != m_waiting.end()) {
                value = *it;
                m_waiting.erase(it);
            }
        }
        // A later job of the same account found nothing waiting: an earlier one wrote the
        // newest value already, and its outcome is the one reported.
        bool ok = true;
        if (value)
            ok = m_store.set(*value, account);
        {
            const std::lock_guard lock(m_mutex);
            // Counted down for jobs without a value too, and before the outcome is delivered, so
            // isBusy() can be false before written() is emitted.
            --m_outstanding;
        }
        if (!value)
            return;
        QMetaObject::invokeMethod(
            this,
            [this, watch, account, ok] {
                if (!watch.alive())
                    return;
                // A newer value still waiting will report its own outcome.
                const bool newerWaiting = [&] {
                    const std::lock_guard lock(m_mutex);
                    return m_waiting.contains(account);
                }();
                if (!newerWaiting)
                    Q_EMIT written(account, ok);
            },
            Qt::QueuedConnection);
    });
}

// Uses the same queue as the writes; done is called later on the writer's thread, or not at all if
// the writer is gone by then.
void SecretWriter::read(const QString &account, std::function<void(std::optional<QString>)> done)
{
    const LifetimeGuard::Watch watch = m_guard.watch();
    m_queue->post([this, watch, account, done = std::move(done)] {
        std::optional<QString> value = m_store.get(account);
        QMetaObject::invokeMethod(
            this,
            [watch, done, value = std::move(value)] {
                if (watch.alive())
                    done(value);
            },
            Qt::QueuedConnection);
    });
}

bool SecretWriter::isBusy() const
{
    const std::lock_guard lock(m_mutex);
    return m_outstanding > 0;
}

SecretField::SecretField(SecretWriter &writer, QString account, const QString &placeholder, QWidget *parent)
    : QWidget(parent)
    , m_writer(writer)
    , m_account(std::move(account))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    m_edit = new QLineEdit(this);
    m_edit->setEchoMode(QLineEdit::Password);
    m_edit->setPlaceholderText(placeholder);
    m_edit->setAccessibleName(placeholder);
    layout->addWidget(m_edit);
    m_error = formparts::caption(
        Tr::tr("キーリングに保存できませんでした。キーは保存されていません(キーリングが使えるか確認してください)。"),
        this, formparts::Tone::Red);
    m_error->hide();
    layout->addWidget(m_error);

    // textEdited comes from the user's typing only, so the setText() in load() neither writes the
    // key back nor counts as an edit.
    connect(m_edit, &QLineEdit::textEdited, this, [this](const QString &text) {
        ++m_edits;
        m_writer.write(m_account, text);
        Q_EMIT edited(text);
    });
    connect(&m_writer, &SecretWriter::written, this, [this](const QString &account, bool ok) {
        // Fields may share one writer, so outcomes of other accounts are ignored. A later success
        // hides the error again.
        if (account == m_account)
            m_error->setVisible(!ok);
    });
}

void SecretField::load()
{
    const LifetimeGuard::Watch watch = m_guard.watch();
    const int edits = m_edits;
    m_writer.read(m_account, [this, watch, edits](std::optional<QString> value) {
        // What the user typed meanwhile is kept.
        if (watch.alive() && m_edits == edits)
            m_edit->setText(value.value_or(QString()));
    });
}

bool SecretField::isShowingError() const
{
    // isVisible() would be false while a parent is hidden; isHidden() tells the label's own state.
    return !m_error->isHidden();
}

} // namespace tovra
