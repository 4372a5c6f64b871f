#pragma once

#include "core/async/clock.h"

#include <QObject>

#include <functional>

namespace tovra {

// Whether a timeline keeps its end in view. The scroll geometry comes in as a probe (the offset
// and the distance from the bottom of the visible area to the bottom of the content, in whole
// pixels): the end 220 px away or closer turns following on; an upward move of more than 4 px
// farther from the end turns it off, except while a scroll to the end may still be settling
// (0.5 s after the newest one; each scroll carries a generation, so an older scroll's reset
// never closes a newer one's window). The state is the host's when it binds one, else its own.
class TimelineFollow final : public QObject
{
    Q_OBJECT

public:
    static constexpr int nearEnd = 220;
    static constexpr int upwardSlack = 4;
    static constexpr Clock::Duration settleTime = std::chrono::milliseconds(500);

    struct Probe
    {
        int offset = 0;
        int distance = 0;
        bool operator==(const Probe &) const = default;
    };

    explicit TimelineFollow(Clock &clock, QObject *parent = nullptr);
    ~TimelineFollow() override;

    // A host-owned follow state: read and written through these; without it the own one is used.
    void bind(std::function<bool()> get, std::function<void(bool)> set);

    bool following() const;
    // Writes the state; a change to on scrolls to the end.
    void setFollowing(bool on);
    // The host's state changed on its side: a change to on scrolls to the end.
    void hostChanged(bool on);

    // A new geometry; the rule runs when it differs from the last one.
    void probe(Probe probe);
    // Content grew: scrolls to the end while following.
    void contentGrew();
    // Opens the settling window and asks for the scroll.
    void scrollToEnd();

    bool autoScrolling() const { return m_autoScrolling; }
    quint64 generation() const { return m_generation; }

Q_SIGNALS:
    void followingChanged(bool on);
    // Scroll to the end now; animated or not.
    void scrollToEndRequested(bool animated);

public:
    // Whether the scroll to the end is animated (not while a volatile line is shown).
    std::function<bool()> animate;

private:
    void write(bool on);

    Clock &m_clock;
    std::function<bool()> m_get;
    std::function<void(bool)> m_set;
    bool m_fallback = true;
    bool m_autoScrolling = false;
    quint64 m_generation = 0;
    std::optional<Probe> m_last;
    Clock::TimerID m_timer = 0;
};

} // namespace tovra
