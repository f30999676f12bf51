/*
 * Forms a request's id text from its number: 7 gives "PsyNetMessage_X_7".
 */
#include "core/psyclient/request_id.h"

namespace orbisend::psyclient {

std::string FormatRequestID(int64_t number) { return "PsyNetMessage_X_" + std::to_string(number); }

} // namespace orbisend::psyclient
