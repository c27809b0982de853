#include "data_json.hpp"

namespace libhalvoran::ipc {

void write_payload(std::string& out, const data::PrivacyModeState&) {
    out.append("null");
}
template <class R>
bool read_payload(R& r, data::PrivacyModeState&) {
    return r.fail_data("payload of `PrivacyModeState` not supported");
}
template bool read_payload(TextReader&, data::PrivacyModeState&);
template bool read_payload(ContentReader&, data::PrivacyModeState&);

void write_payload(std::string& out, const data::DataPortableService&) {
    out.append("null");
}
template <class R>
bool read_payload(R& r, data::DataPortableService&) {
    return r.fail_data("payload of `DataPortableService` not supported");
}
template bool read_payload(TextReader&, data::DataPortableService&);
template bool read_payload(ContentReader&, data::DataPortableService&);

void write_payload(std::string& out, const data::Whiteboard&) {
    out.append("null");
}
template <class R>
bool read_payload(R& r, data::Whiteboard&) {
    return r.fail_data("payload of `Whiteboard` not supported");
}
template bool read_payload(TextReader&, data::Whiteboard&);
template bool read_payload(ContentReader&, data::Whiteboard&);

}  // namespace libhalvoran::ipc
