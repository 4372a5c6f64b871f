#include "views/markdowntext.h"

#include "core/text/catalogue.h"
#include "views/linkopening.h"
#include "views/textpainting.h"
#include "views/textscaling.h"
#include "views/viewcolors.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace tovra {

namespace {

using Kind = MarkdownBlock::Kind;

TextStyle styleOf(const MarkdownBlock &block)
{
    switch (block.kind) {
    case Kind::Heading:
        return block.level == 1 ? TextStyle::Title2 : block.level == 2 ? TextStyle::Title3 : TextStyle::Headline;
    case Kind::Code:
        return TextStyle::Callout;
    default:
        return TextStyle::Title3;
    }
}

QFont fontOf(const AppSettings &settings, const MarkdownBlock &block)
{
    if (block.kind == Kind::Heading)
        return TextScaling::font(settings, styleOf(block), QFont::Bold);
    return TextScaling::font(settings, styleOf(block), std::nullopt, block.kind == Kind::Code);
}

// A quote: the text indented by 10 px with a 3 px bar along its leading edge.
class QuoteRow final : public QWidget
{
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(QRect(0, 0, 3, height()), ViewColors::named(NamedColor::Secondary, palette()));
    }
};

// Code: the raw text on a faint rounded box, 8 px inside it.
class CodeRow final : public QWidget
{
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(ViewColors::withOpacity(palette().color(QPalette::WindowText), 0.07));
        painter.drawRoundedRect(QRectF(rect()), 6, 6);
    }
};

ToneLabel *textLabel(QWidget *parent, bool selectable)
{
    auto *label = new ToneLabel(parent);
    label->setWordWrap(true);
    label->setMinimumWidth(1); // a word longer than the row is cut off, never widens the view
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    label->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    Qt::TextInteractionFlags flags = Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard;
    if (selectable)
        flags |= Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard;
    label->setTextInteractionFlags(flags);
    label->setOpenExternalLinks(false);
    return label;
}

} // namespace

MarkdownText::MarkdownText(const AppSettings &settings, LinkOpening &links, QWidget *parent)
    : QWidget(parent)
    , m_settings(settings)
    , m_links(links)
    , m_layout(new QVBoxLayout(this))
{
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(5);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    TextScaling::follow(settings, this, [this] { applyFonts(); });
}

void MarkdownText::setText(const QString &text)
{
    if (text == m_text && !m_rows.isEmpty())
        return;
    m_text = text;
    QList<MarkdownBlock> blocks = Markdown::parse(text);
    for (qsizetype i = 0; i < blocks.size(); ++i) {
        if (i < m_blocks.size() && m_blocks[i] == blocks[i])
            continue;
        QWidget *row = makeRow(blocks[i]);
        if (i < m_rows.size()) {
            delete m_layout->replaceWidget(m_rows[i], row);
            delete m_rows[i];
            m_rows[i] = row;
        } else {
            m_layout->addWidget(row);
            m_rows.append(row);
        }
    }
    while (m_rows.size() > blocks.size())
        delete m_rows.takeLast();
    m_blocks = std::move(blocks);
}

QWidget *MarkdownText::makeRow(const MarkdownBlock &block)
{
    const QString family = QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
    const QFont font = fontOf(m_settings, block);
    auto connectLinks = [this](QLabel *label) {
        connect(label, &QLabel::linkActivated, this,
                [this](const QString &href) { m_links.openReplyLink(QUrl(href, QUrl::StrictMode)); });
    };
    switch (block.kind) {
    case Kind::Heading:
    case Kind::Paragraph: {
        ToneLabel *label = textLabel(this, block.kind == Kind::Paragraph);
        label->setTextFormat(Qt::RichText);
        label->setText(Markdown::inlineHTML(block.text, family));
        label->setFont(font);
        connectLinks(label);
        return label;
    }
    case Kind::Bullet:
    case Kind::Ordered: {
        auto *row = new QWidget(this);
        auto *layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(6);
        ToneLabel *mark = textLabel(row, false);
        mark->setTextFormat(Qt::PlainText);
        mark->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        mark->setWordWrap(false);
        if (block.kind == Kind::Bullet) {
            mark->setText(Tr::tr("•"));
        } else {
            mark->setText(Tr::tr("%1.").arg(block.marker));
            mark->setTone(NamedColor::Secondary);
        }
        mark->setFont(font);
        ToneLabel *label = textLabel(row, false);
        label->setTextFormat(Qt::RichText);
        label->setText(Markdown::inlineHTML(block.text, family));
        label->setFont(font);
        connectLinks(label);
        layout->addWidget(mark, 0, Qt::AlignTop);
        layout->addWidget(label, 1);
        return row;
    }
    case Kind::Quote: {
        auto *row = new QuoteRow(this);
        auto *layout = new QHBoxLayout(row);
        layout->setContentsMargins(10, 0, 0, 0);
        ToneLabel *label = textLabel(row, false);
        label->setTextFormat(Qt::RichText);
        label->setText(Markdown::inlineHTML(block.text, family));
        label->setTone(NamedColor::Secondary);
        label->setFont(font);
        connectLinks(label);
        layout->addWidget(label);
        return row;
    }
    case Kind::Code: {
        auto *row = new CodeRow(this);
        auto *layout = new QHBoxLayout(row);
        layout->setContentsMargins(8, 8, 8, 8);
        ToneLabel *label = textLabel(row, true);
        label->setTextFormat(Qt::PlainText);
        label->setText(block.text);
        label->setFont(font);
        label->setAccessibleName(Tr::tr("コード"));
        layout->addWidget(label);
        return row;
    }
    }
    return new QWidget(this);
}

void MarkdownText::applyFonts()
{
    for (qsizetype i = 0; i < m_rows.size(); ++i) {
        const QFont font = fontOf(m_settings, m_blocks[i]);
        for (QLabel *label : m_rows[i]->findChildren<QLabel *>())
            label->setFont(font);
        if (auto *label = qobject_cast<QLabel *>(m_rows[i]))
            label->setFont(font);
    }
}

} // namespace tovra
