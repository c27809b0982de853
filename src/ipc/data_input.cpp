#include "data_json.hpp"

namespace libhalvoran::ipc {

void write_payload(std::string& out, const data::Keyboard&) {
    out.append("null");
}
template <class R>
bool read_payload(R& r, data::Keyboard&) {
    return r.fail_data("payload of `Keyboard` not supported");
}
template bool read_payload(TextReader&, data::Keyboard&);
template bool read_payload(ContentReader&, data::Keyboard&);

void write_payload(std::string& out, const data::KeyboardResponse&) {
    out.append("null");
}
template <class R>
bool read_payload(R& r, data::KeyboardResponse&) {
    return r.fail_data("payload of `KeyboardResponse` not supported");
}
template bool read_payload(TextReader&, data::KeyboardResponse&);
template bool read_payload(ContentReader&, data::KeyboardResponse&);

void write_payload(std::string& out, const data::Mouse&) {
    out.append("null");
}
template <class R>
bool read_payload(R& r, data::Mouse&) {
    return r.fail_data("payload of `Mouse` not supported");
}
template bool read_payload(TextReader&, data::Mouse&);
template bool read_payload(ContentReader&, data::Mouse&);

void write_payload(std::string& out, const data::Control&) {
    out.append("null");
}
template <class R>
bool read_payload(R& r, data::Control&) {
    return r.fail_data("payload of `Control` not supported");
}
template bool read_payload(TextReader&, data::Control&);
template bool read_payload(ContentReader&, data::Control&);

}  // namespace libhalvoran::ipc
