// Where things lie in the resident BRIDGE.COM, from its linker map: the entry's control block
// (busy count at +0, the own stack's top at +7) and the own stack, whose lowest byte is the
// overrun sentinel.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <regex>
#include <string>

#include "vpc/machine.h"

namespace test_support {

inline uint16_t map_symbol(const std::string& map, const std::string& name) {
    std::ifstream in(map);
    std::string line;
    // ld.lld's map: VMA, LMA, size, alignment, then the symbol (or "name = ." for a script's own).
    std::regex re("^\\s*([0-9a-f]+)\\s+[0-9a-f]+\\s+[0-9a-f]+\\s+\\d+\\s+" + name + "( = \\.)?$");
    std::smatch mt;
    while (std::getline(in, line))
        if (std::regex_search(line, mt, re)) return (uint16_t)std::stoul(mt[1], nullptr, 16);
    ADD_FAILURE() << "no " << name << " in " << map;
    return 0;
}

struct bridge_map {
    uint16_t entry_vars, own_stack;
    explicit bridge_map(const std::string& dos_dir)
        : entry_vars(map_symbol(dos_dir + "/BRIDGE.map", "entry_vars")),
          own_stack(map_symbol(dos_dir + "/BRIDGE.map", "own_stack")) {}
    static constexpr uint16_t BUSY = 0, OWN_SP = 7;
};

} // namespace test_support
