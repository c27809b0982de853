#include "data_json.hpp"

namespace libhalvoran::ipc {

void write_payload(std::string& out, const data::FS&) {
    out.append("null");
}
template <class R>
bool read_payload(R& r, data::FS&) {
    return r.fail_data("payload of `FS` not supported");
}
template bool read_payload(TextReader&, data::FS&);
template bool read_payload(ContentReader&, data::FS&);

}  // namespace libhalvoran::ipc
