#include "json_writer.hpp"

#include <boost/json/serializer.hpp>

namespace quillbox::models {

void append_json_string(std::string& out, std::string_view text) {
    // Boost.JSON's string serializer escapes exactly the quotation mark, the reverse solidus and
    // U+0000..U+001F (short forms where JSON has them, else \u00xx in lower case) and copies every
    // other byte raw; it writes into our own buffer, so a large text is copied once.
    boost::json::serializer serializer;
    serializer.reset(boost::json::string_view(text.data(), text.size()));
    // First room for the text and its quotes; escapes, if any, ask for more rounds.
    const std::size_t room = text.size() + 2;
    while (!serializer.done()) {
        const std::size_t used = out.size();
        out.resize_and_overwrite(used + room, [&](char* data, std::size_t) {
            return used + serializer.read(data + used, room).size();
        });
    }
}

namespace detail {

void append_json_value(std::string& out, bool value) { out.append(value ? "true" : "false"); }

void append_json_value(std::string& out, ContentType value) { append_json_string(out, to_wire(value)); }

void append_json_value(std::string& out, const std::vector<std::string>& texts) {
    out.push_back('[');
    for (std::size_t index = 0; index < texts.size(); ++index) {
        if (index != 0) out.push_back(',');
        append_json_string(out, texts[index]);
    }
    out.push_back(']');
}

}  // namespace detail
}  // namespace quillbox::models
