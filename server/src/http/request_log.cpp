#include "request_log.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace quillbox::server {
namespace {

// The method as sent, if it is a plain token; a refused request line may carry anything.
std::string_view loggable_method(std::string_view method) {
    const bool plain = !method.empty() && method.size() <= 16 &&
                       std::ranges::all_of(method, [](char character) { return character >= 'A' && character <= 'Z'; });
    return plain ? method : std::string_view("-");
}

}  // namespace

void log_request(const LogSink& log, const RequestRecord& record) {
    std::vector<LogField> fields{{"method", loggable_method(record.method)},
                                 {"route", record.route},
                                 {"status", std::int64_t{record.status}}};
    if (record.duration) fields.push_back({"duration_ms", std::chrono::duration<double, std::milli>(*record.duration).count()});
    fields.push_back({"bytes", static_cast<std::int64_t>(record.bytes)});
    std::string client;
    if (record.client) {
        client = format_ip_address(*record.client);
        fields.push_back({"client", client});
    }
    if (!record.fault.empty()) fields.push_back({"fault", record.fault});
    // A 500 is the service's own failure; a database that cannot serve for now is to be watched.
    const LogLevel level = record.status == 500 ? LogLevel::Error : record.fault.empty() ? LogLevel::Info : LogLevel::Warning;
    log({level, "request", {}, fields});
}

}  // namespace quillbox::server
