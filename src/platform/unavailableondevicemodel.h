#pragma once

#include "platform/ondevicelanguagemodel.h"

namespace tovra {

// The on-device model of this build: Linux has no system language model, so the model is always
// unavailable, and says what the user can choose instead (not where: the places that show the
// reason name their setting). A session, should one be asked for regardless, fails every request
// with the same words.
class UnavailableOnDeviceModel final : public OnDeviceLanguageModel
{
public:
    OnDeviceAvailability availability(OnDeviceModelUse use) const override;
    std::unique_ptr<OnDeviceSession> makeSession(OnDeviceModelUse use, const QString &instructions) override;

    // Why the model cannot be used (translated).
    static QString reason();
};

} // namespace tovra
