#include "tests/vpc/recorder.h"

namespace dos_test {

using vpc::DOS_SEG;

recorder::recorder(vpc::machine& m) : m_(m), prev_(m.vector(0x2F)) {
    m.set_vector(0x2F, m.add_service(vpc::machine::stub_kind::IRET, [this](vpc::regs& r) {
        auto chain = [&] {
            // On to the previous handler, with the interrupt's frame still on the stack.
            r.cs = uint16_t(prev_ >> 16);
            r.ip = uint16_t(prev_);
        };
        if ((r.ax >> 8) != 0x11) {
            if (!others || !others(r)) chain();
            return;
        }
        net_call c;
        c.r = r;
        c.pushed = m_.rd16(r.ss, uint16_t(r.sp + 6));
        const vpc::dos_layout& l = m_.dos().layout();
        c.cur_sft = m_.rd32(DOS_SEG, l.cur_sft); // offset, then segment
        c.dta = m_.dos().dta();
        c.srch_attr = m_.rd8(DOS_SEG, l.srch_attr);
        c.call_ax = m_.rd16(DOS_SEG, l.call_ax);
        c.pid = m_.rd16(DOS_SEG, l.pid);
        c.name1 = m_.read_asciiz(DOS_SEG, m_.rd16(DOS_SEG, l.name1_ptr), 128);
        c.name2 = m_.read_asciiz(DOS_SEG, m_.rd16(DOS_SEG, l.name2_ptr), 128);
        for (uint16_t i = 0; i < l.sft_entry_size; i++)
            c.sft.push_back(m_.rd8(uint16_t(c.cur_sft >> 16), uint16_t(uint16_t(c.cur_sft) + i)));
        calls.push_back(c);
        reply a = script ? script(calls.back(), r) : reply{};
        if (!a.served) return chain();
        if (a.error) r.ax = a.error;
        m_.set_frame_carry(r, a.error != 0);
    }));
}

std::vector<uint8_t> recorder::functions() const {
    std::vector<uint8_t> fns;
    for (const net_call& c : calls) fns.push_back(c.fn());
    return fns;
}

void recorder::sft_w8(const net_call& c, uint16_t field, uint8_t v) {
    m_.wr8(uint16_t(c.cur_sft >> 16), uint16_t(uint16_t(c.cur_sft) + field), v);
}
void recorder::sft_w16(const net_call& c, uint16_t field, uint16_t v) {
    m_.wr16(uint16_t(c.cur_sft >> 16), uint16_t(uint16_t(c.cur_sft) + field), v);
}
void recorder::sft_w32(const net_call& c, uint16_t field, uint32_t v) {
    m_.wr32(uint16_t(c.cur_sft >> 16), uint16_t(uint16_t(c.cur_sft) + field), v);
}
uint16_t recorder::sft_r16(const net_call& c, uint16_t field) {
    return m_.rd16(uint16_t(c.cur_sft >> 16), uint16_t(uint16_t(c.cur_sft) + field));
}

} // namespace dos_test
