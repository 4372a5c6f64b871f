#pragma once

#include "views/timelineinputbar.h"

namespace tovra {

// The input bar of a view built without a chat model: the field keeps its text, nothing is sent.
class InertChatDriver final : public ChatDriver
{
    Q_OBJECT

public:
    using ChatDriver::ChatDriver;
    QString input() const override { return m_input; }
    void setInput(const QString &text) override
    {
        if (text == m_input)
            return;
        m_input = text;
        Q_EMIT inputChanged();
    }
    bool isResponding() const override { return false; }
    void send() override {}
    void cancel() override {}

private:
    QString m_input;
};

} // namespace tovra
