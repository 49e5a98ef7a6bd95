// The DOS programs' declarations of DOS's structures (dosdefs/) and the virtual PC's own, made
// apart from each other, agree on every offset and constant they have in common. Checked when
// this file compiles.
#include <cstddef>

#include "dosdefs/cds.h"
#include "dosdefs/errors.h"
#include "dosdefs/find.h"
#include "dosdefs/kernel.h"
#include "dosdefs/lol.h"
#include "dosdefs/psp.h"
#include "dosdefs/sda4.h"
#include "dosdefs/sft.h"
#include "vpc/dos_files.h"
#include "vpc/dos_kernel.h"

namespace {

// ---- the kernel data segment ----
static_assert(::DOS_DATA_MAGIC == vpc::DOS_DATA_MAGIC);
static_assert(offsetof(dos_kernel_data, dos_fcbs) == vpc::DOS_FCBS);
static_assert(offsetof(dos_kernel_data, dos_err_locus) == vpc::DOS_ERR_LOCUS);
static_assert(offsetof(dos_kernel_data, dos_err_code) == vpc::DOS_ERR_CODE);
static_assert(offsetof(dos_kernel_data, dos_err_action) == vpc::DOS_ERR_ACTION);
static_assert(offsetof(dos_kernel_data, dos_err_class) == vpc::DOS_ERR_CLASS);
static_assert(offsetof(dos_kernel_data, dos_dta) == vpc::DOS_DTA);
static_assert(offsetof(dos_kernel_data, dos_call_ax) == vpc::DOS_CALL_AX);
static_assert(offsetof(dos_kernel_data, dos_pid) == vpc::DOS_PID);
static_assert(offsetof(dos_kernel_data, dos_err_allow) == vpc::DOS_ERR_ALLOW);
static_assert(offsetof(dos_kernel_data, dos_srch_attr) == vpc::DOS_SRCH_ATTR);
static_assert(offsetof(dos_kernel_data, dos_user_regs) == vpc::DOS_USER_REGS);
static_assert(offsetof(dos_kernel_data, dos_cur_sft) == vpc::DOS_CUR_SFT);
static_assert(offsetof(dos_kernel_data, dos_name1) == vpc::DOS_NAME1_PTR);
static_assert(offsetof(dos_kernel_data, dos_name2) == vpc::DOS_NAME2_PTR);

// ---- DOS 4.0's swappable data area, against the model's DOS 5.0 kernel ----
constexpr uint16_t SDA5 = vpc::DOS50_LAYOUT.sda;
static_assert(offsetof(dos4_sda, sda_err_locus) == vpc::DOS50_LAYOUT.err_locus - SDA5);
static_assert(offsetof(dos4_sda, sda_err_code) == vpc::DOS50_LAYOUT.err_code - SDA5);
static_assert(offsetof(dos4_sda, sda_err_action) == vpc::DOS50_LAYOUT.err_action - SDA5);
static_assert(offsetof(dos4_sda, sda_err_class) == vpc::DOS50_LAYOUT.err_class - SDA5);
static_assert(offsetof(dos4_sda, sda_err_allow) == vpc::DOS50_LAYOUT.err_allow - SDA5);
static_assert(offsetof(dos4_sda, sda_dta) == vpc::DOS50_LAYOUT.dta - SDA5);
static_assert(offsetof(dos4_sda, sda_call_ax) == vpc::DOS50_LAYOUT.call_ax - SDA5);
static_assert(offsetof(dos4_sda, sda_pid) == vpc::DOS50_LAYOUT.pid - SDA5);
static_assert(offsetof(dos4_sda, sda_srch_attr) == vpc::DOS50_LAYOUT.srch_attr - SDA5);
static_assert(offsetof(dos4_sda, sda_user_regs) == vpc::DOS50_LAYOUT.user_regs - SDA5);
static_assert(offsetof(dos4_sda, sda_cur_sft) == vpc::DOS50_LAYOUT.cur_sft - SDA5);
static_assert(offsetof(dos4_sda, sda_name1) == vpc::DOS50_LAYOUT.name1_ptr - SDA5);
static_assert(offsetof(dos4_sda, sda_name2) == vpc::DOS50_LAYOUT.name2_ptr - SDA5);
static_assert(offsetof(dos4_sda, sda_ext_action) == vpc::DOS50_LAYOUT.ext_action - SDA5);
static_assert(offsetof(dos4_sda, sda_ext_attr) == vpc::DOS50_LAYOUT.ext_attr - SDA5);
static_assert(offsetof(dos4_sda, sda_ext_mode) == vpc::DOS50_LAYOUT.ext_mode - SDA5);
static_assert(sizeof(cds4_entry) == vpc::DOS50_LAYOUT.cds_size);
static_assert(sizeof(sft4_entry) == vpc::DOS50_LAYOUT.sft_entry_size);

// ---- the list of lists ----
static_assert(offsetof(list_of_lists, lol_cds) == vpc::LOL_CDS);
static_assert(offsetof(list_of_lists, lol_lastdrive) == vpc::LOL_LASTDRIVE);
static_assert(offsetof(list_of_lists, lol_fcbs) == vpc::LOL_FCBS);

// ---- the drive table ----
static_assert(sizeof(cds_entry) == vpc::CDS_SIZE);
static_assert(offsetof(cds_entry, cds_path) == vpc::CDS_PATH);
static_assert(offsetof(cds_entry, cds_flags) == vpc::CDS_FLAGS);
static_assert(offsetof(cds_entry, cds_dpb) == vpc::CDS_DPB);
static_assert(offsetof(cds_entry, cds_netid) == vpc::CDS_NETID);
static_assert(offsetof(cds_entry, cds_user) == vpc::CDS_USER);
static_assert(offsetof(cds_entry, cds_endptr) == vpc::CDS_ENDPTR);
static_assert(::CDS_NET == vpc::CDS_NET && ::CDS_INUSE == vpc::CDS_INUSE &&
              ::CDS_SPLICED == vpc::CDS_SPLICED && ::CDS_LOCAL == vpc::CDS_LOCAL);

// ---- the file table ----
static_assert(sizeof(sft_entry) == vpc::SFT_ENTRY_SIZE);
static_assert(offsetof(sft_entry, sf_refs) == vpc::SF_REFS);
static_assert(offsetof(sft_entry, sf_mode) == vpc::SF_MODE);
static_assert(offsetof(sft_entry, sf_attr) == vpc::SF_ATTR);
static_assert(offsetof(sft_entry, sf_devinfo) == vpc::SF_DEVINFO);
static_assert(offsetof(sft_entry, sf_devptr) == vpc::SF_DEVPTR);
static_assert(offsetof(sft_entry, sf_time) == vpc::SF_TIME);
static_assert(offsetof(sft_entry, sf_date) == vpc::SF_DATE);
static_assert(offsetof(sft_entry, sf_size) == vpc::SF_SIZE);
static_assert(offsetof(sft_entry, sf_posn) == vpc::SF_POSN);
static_assert(offsetof(sft_entry, sf_fcbid) == vpc::SF_FCBID);
static_assert(offsetof(sft_entry, sf_fid) == vpc::SF_FID);
static_assert(offsetof(sft_entry, sf_name) == vpc::SF_NAME);
static_assert(offsetof(sft_entry, sf_owner) == vpc::SF_OWNER);
static_assert(::SFT_ISFCB == vpc::SFT_ISFCB && ::SF_REMOTE == vpc::SF_REMOTE &&
              ::SF_UNWRITTEN == vpc::SF_UNWRITTEN && ::SF_ISDEVICE == vpc::SF_ISDEVICE);

// ---- the find area and the program's find result ----
constexpr size_t DIRENT = offsetof(find_area, fa_dirent);
static_assert(sizeof(find_area) == vpc::FIND_AREA_SIZE);
static_assert(sizeof(srch_block) == vpc::SRCH_BLOCK_SIZE);
static_assert(::SRCH_REMOTE == vpc::SRCH_REMOTE);
static_assert(DIRENT + offsetof(dir_entry, de_name) == vpc::FIND_NAME);
static_assert(DIRENT + offsetof(dir_entry, de_attr) == vpc::FIND_ATTR);
static_assert(DIRENT + offsetof(dir_entry, de_time) == vpc::FIND_TIME);
static_assert(DIRENT + offsetof(dir_entry, de_date) == vpc::FIND_DATE);
static_assert(DIRENT + offsetof(dir_entry, de_size) == vpc::FIND_SIZE);
static_assert(offsetof(find_dta, fd_attr) == vpc::DTA_ATTR);
static_assert(offsetof(find_dta, fd_time) == vpc::DTA_TIME);
static_assert(offsetof(find_dta, fd_date) == vpc::DTA_DATE);
static_assert(offsetof(find_dta, fd_size) == vpc::DTA_SIZE);
static_assert(offsetof(find_dta, fd_name) == vpc::DTA_NAME);

// ---- the program segment prefix ----
static_assert(offsetof(psp_block, psp_env) == vpc::PSP_ENV);
static_assert(offsetof(psp_block, psp_tail_len) == vpc::PSP_TAIL);

// ---- error codes ----
static_assert(::ERR_INVALID_FUNCTION == vpc::ERR_FUNCTION);
static_assert(::ERR_FILE_NOT_FOUND == vpc::ERR_NOT_FOUND);
static_assert(::ERR_PATH_NOT_FOUND == vpc::ERR_PATH);
static_assert(::ERR_ACCESS_DENIED == vpc::ERR_ACCESS);
static_assert(::ERR_NO_MORE_FILES == vpc::ERR_NO_MORE);
static_assert(::ERR_SHARING == vpc::ERR_SHARING);
static_assert(::ERR_FILE_EXISTS == vpc::ERR_EXISTS);

} // namespace
