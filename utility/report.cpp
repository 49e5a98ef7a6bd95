// The two read-only reports: the status report and the drive-table dump (switch l).
#include "utility/hostdisk.h"

void status_report() {
    uint8_t n = cds_count();
    uint16_t listed = 0;
    char buf[TEXT_BUF];
    buf[0] = 0;
    machine_name_get(buf);
    trim_right(buf);
    if (ctl_call(CTL_STATUS, 0, far_make(0, 0)) == 0) {
        out_printf("The Redirector is currently disabled: \n");
        out_printf("Use '%s +r' to enable the Redirector.\n", prog_name);
    }
    if (buf[0] != 0) out_printf("Hostname is '%s'\n", buf);
    for (uint16_t i = 0; i < n; i++) {
        far_ptr e = cds_at(i);
        uint16_t flags = cds_get(e, cds_flags);
        if ((flags & (CDS_INUSE | CDS_NET)) != (CDS_INUSE | CDS_NET)) continue;
        far_strncpy(buf, e, TEXT_MAX - 1); // the entry begins with cds_path
        if (listed++ == 0) {
            if (annex_mode)
                out_printf("Annexed drives:\n");
            else
                out_printf("Redirected drives:\n");
        }
        if (annex_mode) {
            char drive[3];
            drive_part(drive, buf);
            out_printf("\tDrive %s", drive);
        } else {
            out_printf("\tDrive %s", buf);
        }
        map_buf[0] = 0;
        if (ctl_call(CTL_GETMAP, i, far_near(map_buf)) != 0) out_printf(" ==> '%s'", map_buf);
        out_printf("\n");
    }
    out_printf("For help on %s, type %s HELP\n", prog_name, prog_name);
}

void cds_dump() {
    uint8_t n = cds_count();
    out_printf("CDS DUMP\n");
    for (uint16_t i = 0; i < 26 && i < n; i++) {
        far_ptr e = cds_at(i);
        char path[100];
        far_strncpy(path, e, sizeof(path) - 1); // the entry begins with cds_path
        out_printf("[%02d] ", i);
        out_printf("Entry: '%s'", path);
        uint16_t flags = cds_get(e, cds_flags);
        if (flags & CDS_NET) out_printf(" [net] ");
        if (flags & CDS_INUSE) out_printf(" [inuse] ");
        if (flags & CDS_SPLICED) out_printf(" [spliced] ");
        if (flags & CDS_LOCAL) out_printf(" [local] ");
        // The far pointer read as one number: it is only printed, segment in the high word.
        uint32_t dpb = far_rd32(FAR_AT(e, cds_entry, cds_dpb));
        if (dpb != 0) out_printf(" dpb=%08lx ", dpb);
        uint32_t netid = cds_get(e, cds_netid);
        if (netid != 0) out_printf(" netid=%08lx ", netid);
        uint16_t endptr = cds_get(e, cds_endptr);
        if (endptr != 0) out_printf(" endptr=%04x ", endptr);
        out_printf("\n");
    }
}
