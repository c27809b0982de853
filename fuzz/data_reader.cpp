// Any frame either reads as a message or is refused; what reads writes back, reads again
// equal, and reads the same with its content before its tag.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_check.hpp"
#include "halvoran/ipc/data.hpp"

using fuzz::check;

using namespace libhalvoran::ipc;

namespace {

// A cursor coordinate that is not finite is written as null, which no reader takes back.
bool has_non_finite_float(const Data& message) {
    const auto* board = message.get<data::Whiteboard>();
    if (!board) return false;
    const auto* cursor = std::get_if<Cursor>(&board->event);
    return cursor && !(std::isfinite(cursor->x) && std::isfinite(cursor->y));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto message = read_data_frame({data, size});
    if (!message) return 0;

    std::string text;
    write_data_json(text, *message);
    if (has_non_finite_float(*message)) return 0;
    auto again = read_data_json(text);
    check(again && *again == *message);
    std::string text2;
    write_data_json(text2, *again);
    check(text2 == text);

    // {"t":"<Kind>","c":X} -> {"c":X,"t":"<Kind>"}
    std::string head = "{\"t\":\"" + std::string(message->kind_name()) + "\"";
    auto c = text.find(",\"c\":", head.size());
    if (c == head.size()) {
        std::string content = text.substr(c + 5, text.size() - c - 6);
        std::string swapped =
            "{\"c\":" + content + ",\"t\":\"" + std::string(message->kind_name()) + "\"}";
        auto buffered = read_data_json(swapped);
        check(buffered && *buffered == *message);
    }
    return 0;
}
