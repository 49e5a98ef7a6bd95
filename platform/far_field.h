// Fields of DOS's structures (dosdefs/) in far memory, each read and written with the width of its
// declared type, so that no call site chooses a width of its own:
//
//   FAR_AT(p, sft_entry, sf_name)          the field's far address, for byte copies
//   FAR_GET(p, sft_entry, sf_fid)          its value: far_rd16 for a uint16_t field
//   FAR_PUT(p, sft_entry, sf_posn, v)      far_wr32 for a uint32_t field
//
// A dos_farptr field is read and written as the platform's far_ptr (far_rdptr, far_wrptr). A field
// of any other type (an array, a structure) does not compile with FAR_GET and FAR_PUT. Each
// compiles to the one far_rd or far_wr it stands for.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "dosdefs/farptr.h"
#include "platform/platform.h"

// The value a field of type T is read as and written from.
template <class T> struct far_value { typedef T type; };
template <> struct far_value<dos_farptr> { typedef far_ptr type; };

template <class T> typename far_value<T>::type far_get(far_ptr p) = delete;
template <> inline uint8_t far_get<uint8_t>(far_ptr p) { return far_rd8(p); }
template <> inline int8_t far_get<int8_t>(far_ptr p) { return (int8_t)far_rd8(p); }
template <> inline uint16_t far_get<uint16_t>(far_ptr p) { return far_rd16(p); }
template <> inline int16_t far_get<int16_t>(far_ptr p) { return (int16_t)far_rd16(p); }
template <> inline uint32_t far_get<uint32_t>(far_ptr p) { return far_rd32(p); }
template <> inline int32_t far_get<int32_t>(far_ptr p) { return (int32_t)far_rd32(p); }
template <> inline far_ptr far_get<dos_farptr>(far_ptr p) { return far_rdptr(p); }

template <class T> void far_put(far_ptr p, typename far_value<T>::type v) = delete;
template <> inline void far_put<uint8_t>(far_ptr p, uint8_t v) { far_wr8(p, v); }
template <> inline void far_put<int8_t>(far_ptr p, int8_t v) { far_wr8(p, (uint8_t)v); }
template <> inline void far_put<uint16_t>(far_ptr p, uint16_t v) { far_wr16(p, v); }
template <> inline void far_put<int16_t>(far_ptr p, int16_t v) { far_wr16(p, (uint16_t)v); }
template <> inline void far_put<uint32_t>(far_ptr p, uint32_t v) { far_wr32(p, v); }
template <> inline void far_put<int32_t>(far_ptr p, int32_t v) { far_wr32(p, (uint32_t)v); }
template <> inline void far_put<dos_farptr>(far_ptr p, far_ptr v) { far_wrptr(p, v); }

// The same for the field of type T at the constant offset D from p, the displacement folded into
// the access (sft_get in resident/bridge/bridge.h, FAR_GET and FAR_PUT).
template <class T, uint16_t D> inline typename far_value<T>::type far_get_at(far_ptr p) {
    if constexpr (__is_same(T, uint8_t) || __is_same(T, int8_t))
        return (T)far_rd8_at<D>(p);
    else if constexpr (__is_same(T, uint16_t) || __is_same(T, int16_t))
        return (T)far_rd16_at<D>(p);
    else if constexpr (__is_same(T, uint32_t) || __is_same(T, int32_t))
        return (T)far_rd32_at<D>(p);
    else {
        static_assert(__is_same(T, dos_farptr), "a field read whole is a number or a far pointer");
        return far_rdptr_at<D>(p);
    }
}
template <class T, uint16_t D> inline void far_put_at(far_ptr p, typename far_value<T>::type v) {
    if constexpr (__is_same(T, uint8_t) || __is_same(T, int8_t))
        far_wr8_at<D>(p, (uint8_t)v);
    else if constexpr (__is_same(T, uint16_t) || __is_same(T, int16_t))
        far_wr16_at<D>(p, (uint16_t)v);
    else if constexpr (__is_same(T, uint32_t) || __is_same(T, int32_t))
        far_wr32_at<D>(p, (uint32_t)v);
    else {
        static_assert(__is_same(T, dos_farptr), "a field written whole is a number or a far pointer");
        far_wrptr_at<D>(p, v);
    }
}

#define FAR_AT(p, type, field) far_add((p), (uint16_t)offsetof(type, field))
#define FAR_GET(p, type, field) far_get_at<decltype(type::field), (uint16_t)offsetof(type, field)>(p)
#define FAR_PUT(p, type, field, v)                                                                           \
    far_put_at<decltype(type::field), (uint16_t)offsetof(type, field)>((p), (v))
