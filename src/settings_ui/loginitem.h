#pragma once

#include <QString>
#include <QStringList>

namespace tovra {

// Launch at login as an XDG autostart entry: <config>/autostart/<application id>.desktop, whose
// Exec line starts the program (quoted and escaped by freedesktop's Desktop Entry rules, so
// paths with blanks, quotes, "%" or "$" start the right file). The entry is ours when it exists
// with our Exec line in its [Desktop Entry] group and is not hidden there. The program is the one
// running (the installed one when it runs installed, the build's when it runs from a build folder).
class LoginItem
{
public:
    static constexpr const char *applicationID = "jp.co.kelb.Tovra";

    enum class Status { Enabled, NotRegistered };

    // program: the executable to start; autostartFolder: where the entry lives (by default
    // $XDG_CONFIG_HOME/autostart).
    explicit LoginItem(QString program = {}, QString autostartFolder = {});

    QString entryPath() const;
    Status status() const;
    bool isEnabled() const { return status() == Status::Enabled; }
    // Brings the entry into the wanted state: true when it is in that state (also when nothing
    // had to be done), false when writing or removing it failed (a debug-log line says why).
    bool setEnabled(bool enabled);

    // The desktop entry's text for the program: the application's name, comment and icon, and
    // an Exec line that starts it.
    QString entryText() const;
    // The Exec line's value for the program, as the entry holds it.
    QString execLine() const;
    // One argument of an Exec line: quoted when it holds a reserved character, with '"', '`',
    // '$' and '\' escaped inside the quotes, and '%' doubled.
    static QString quoteExecArgument(const QString &argument);

private:
    QString m_program;
    QString m_folder;
};

} // namespace tovra
