#pragma once
// Reads one WebSocket frame as a call. Transport-internal.
#include <memory>
#include <string>

#include "ipc/transport_detail.hpp"

namespace qalo::ipc_detail {

struct DecodedCall {
    std::string id_json = "null";  // the id as sent, serialised; "null" when it cannot be read
    std::string cmd;
    std::shared_ptr<const CallJson> args;
    std::string error;  // set when the frame is not a call that can be dispatched
};

// A text frame is the call itself; a binary one is "<json header>\n<bytes>". The id is
// read first, so every frame whose id can be read is answered under it: a frame that
// is not JSON, not an object, or has no number or string id gets id null; a broken,
// cmd-less or too deeply nested call gets its error under its id. Lone surrogate escapes
// ("\ud800", as JSON.stringify writes a broken character) become U+FFFD in place, in the
// id, the command and every text of the arguments. `frame` is rewritten in place.
DecodedCall decode_call(std::string& frame, bool binary);

}  // namespace qalo::ipc_detail
