#pragma once
// Python's reading of loose message files, the peer of the e-mail folder
// report's tests: for each file its Subject, the address of From, the Date
// in UTC as the report prints it (empty when there is none) and the
// SHA-256 of its bytes. None when python3 is missing.
#include <optional>
#include <string>
#include <vector>

#include "lib/testing/python_peer.hpp"

namespace halvoren::report_feature::testing {

inline std::optional<nlohmann::json> python_loose_fields(const std::vector<std::string>& files) {
  static const char* script = R"PY(
import email, email.policy, email.utils, hashlib, json, sys, datetime
out = []
for p in sys.argv[1:]:
    raw = open(p, 'rb').read()
    m = email.message_from_bytes(raw, policy=email.policy.default)
    d = m.get('Date')
    when = ''
    if d is not None:
        t = email.utils.parsedate_to_datetime(str(d))
        when = t.astimezone(datetime.timezone.utc).strftime('%Y-%m-%d %H:%M:%S UTC')
    out.append({"subject": str(m.get('Subject', '')), "from": email.utils.parseaddr(str(m.get('From', '')))[1],
                "date": when, "sha256": hashlib.sha256(raw).hexdigest()})
print(json.dumps(out))
)PY";
  return halvoren::testing::python_json(script, files);
}

}  // namespace halvoren::report_feature::testing
