#pragma once

#include <QString>

#include <optional>

class QWidget;

namespace tovra {

// Asks the user where to save a file: the desktop's save dialog in the program
// (views/dialogfilechooser.h), a fake in tests that answers a path or nothing. Main thread.
class FileChooser
{
public:
    virtual ~FileChooser() = default;

    // A save dialog over parent proposing suggestedName in the user's documents, offering only files
    // ending in "." + extension (the extension is added when the user leaves it out). The chosen
    // path, or nothing when the user cancelled.
    virtual std::optional<QString> chooseSaveFile(QWidget *parent, const QString &suggestedName,
                                                  const QString &extension, const QString &filterLabel) = 0;
};

} // namespace tovra
