#pragma once

#include "views/markdown.h"

#include <QList>
#include <QWidget>

class QVBoxLayout;

namespace tovra {

class AppSettings;
class LinkOpening;

// A read-only view of a model's reply or a wrap-up's notes in reduced Markdown: one row per
// block, 5 px apart, filling the width. Paragraphs and code can be selected; links open through
// the views' link policy. Setting a new text (a reply growing while it streams) rebuilds only
// the rows whose block changed.
class MarkdownText final : public QWidget
{
    Q_OBJECT

public:
    MarkdownText(const AppSettings &settings, LinkOpening &links, QWidget *parent = nullptr);

    void setText(const QString &text);
    const QString &text() const { return m_text; }
    const QList<MarkdownBlock> &blocks() const { return m_blocks; }
    // The row of each block, in order.
    QList<QWidget *> rows() const { return m_rows; }

private:
    QWidget *makeRow(const MarkdownBlock &block);
    void applyFonts();

    const AppSettings &m_settings;
    LinkOpening &m_links;
    QVBoxLayout *m_layout;
    QString m_text;
    QList<MarkdownBlock> m_blocks;
    QList<QWidget *> m_rows;
};

} // namespace tovra
