#include "platform/digitalsilence.h"

#include <cstdlib>

namespace tovra {

void DigitalSilenceCutter::cut(const std::int16_t *samples, std::size_t count, std::vector<std::int16_t> &kept)
{
    for (std::size_t i = 0; i < count; ++i) {
        const std::int16_t sample = samples[i];
        if (std::abs(int(sample)) <= floorLevel) {
            ++m_run;
            if (m_run < minimumRun) {
                m_held.push_back(sample);
            } else if (m_run == minimumRun || m_stretches.empty() || m_stretches.back().at != m_kept) {
                // The run has become a stretch of silence: what was held goes with it (all of the
                // run but what pass() kept of it).
                m_stretches.push_back({m_kept, std::int64_t(m_held.size()) + 1});
                m_held.clear();
            } else {
                // Nothing was kept since the stretch began, so it is still the last one and
                // still lies at m_kept (forgetBefore() keeps the stretches at the kept count).
                ++m_stretches.back().length;
            }
            continue;
        }
        if (!m_held.empty()) {
            kept.insert(kept.end(), m_held.begin(), m_held.end());
            m_kept += std::int64_t(m_held.size());
            m_held.clear();
        }
        m_run = 0;
        kept.push_back(sample);
        ++m_kept;
    }
}

void DigitalSilenceCutter::pass(const std::int16_t *samples, std::size_t count, std::vector<std::int16_t> &kept)
{
    if (!m_held.empty()) {
        kept.insert(kept.end(), m_held.begin(), m_held.end());
        m_kept += std::int64_t(m_held.size());
        m_held.clear();
    }
    for (std::size_t i = 0; i < count; ++i) {
        m_run = std::abs(int(samples[i])) <= floorLevel ? m_run + 1 : 0;
        kept.push_back(samples[i]);
        ++m_kept;
    }
}

std::int64_t DigitalSilenceCutter::streamPosition(std::int64_t kept, Edge edge) const
{
    std::int64_t position = kept + m_folded;
    for (const Stretch &stretch : m_stretches) {
        if (stretch.at > kept || (stretch.at == kept && edge == Edge::End))
            break;
        position += stretch.length;
    }
    return position;
}

void DigitalSilenceCutter::forgetBefore(std::int64_t kept)
{
    while (!m_stretches.empty() && m_stretches.front().at < kept) {
        m_folded += m_stretches.front().length;
        m_stretches.pop_front();
    }
}

} // namespace tovra
