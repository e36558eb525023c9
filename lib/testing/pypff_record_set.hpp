#pragma once
// The Python lines (for a pypff script) that turn one pypff message into
// what the MAPI explorer's rows are compared with, in its own tests and in
// the window tests: `record_set(m, known)` gives {"ids": the sorted ids of
// its first record set among `known` (from `known_ids`: "all", or ids
// joined with ","), "values": {id: text}} for its Int32 entries (rendered
// as the rows render them) and its text entries.
namespace halvoren::testing {

inline constexpr const char* kPypffRecordSet = R"PY(
class Every:
    def __contains__(self, x): return True
def known_ids(arg):
    return Every() if arg == 'all' else set(int(x) for x in arg.split(','))
def record_set(m, known):
    rs = m.get_record_set(0)
    ids, values = [], {}
    for j in range(rs.number_of_entries):
        e = rs.get_entry(j)
        if e.entry_type not in known: continue
        ids.append(e.entry_type)
        if e.value_type == 0x3:
            n = e.get_data_as_integer() & 0xFFFFFFFF
            s = n - (1 << 32) if n >= (1 << 31) else n
            values[str(e.entry_type)] = "%d (0x%08X)" % (s, n)
        elif e.value_type == 0x1f and e.get_data_as_string() is not None:
            values[str(e.entry_type)] = e.get_data_as_string()
    return {"ids": sorted(ids), "values": values}
)PY";

}  // namespace halvoren::testing
