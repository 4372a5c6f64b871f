#pragma once

#include <QString>

namespace tovra::WebAddress {

// Whether a link that came from outside (a results page, a model's reply) may be shown and
// opened: it parses as a URL with the scheme http or https and a host. Everything else
// (javascript:, file:, data:, custom schemes, look-alikes such as "httpx:") is refused.
bool isAcceptable(const QString &url);

} // namespace tovra::WebAddress
