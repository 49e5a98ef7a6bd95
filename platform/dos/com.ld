/* Flat .COM image: DOS loads the file at offset 100h of the PSP segment and jumps there.
 *
 * Order: the start-up (its first bytes run at 100h), the INT 2Fh entry block and entry code,
 * the other code, read-only data, then the data: the own stack first, initialised data, and
 * the zero-initialised data emitted as zeros into the file (a .COM is loaded from its file
 * only). data_end marks the end of what a resident program keeps. After it come bridge's
 * serial line (code and data in sections named .serial.*), which stays resident up to
 * serial_end only when a COM port is the transport, then the code and texts used only while
 * installing, which need not stay resident. The long-name functions (.lfn.*) and then the packet
 * driver link (.pktdrv.*) come between the two.
 *
 * The patterns for resident code and texts leave out every section whose name starts with
 * .text.init or .rodata.init (the first matching pattern claims a section).
 */
ENTRY(_start)

SECTIONS
{
    . = 0x100;

    .text : {
        KEEP(*(.text.start))
        *(.text.first)
        *(.text .text.[!i]* .text.i .text.i[!n]* .text.in .text.in[!i]* .text.ini .text.ini[!t]*)
    }

    .rodata : {
        *(.rodata .rodata.[!i]* .rodata.i .rodata.i[!n]* .rodata.in .rodata.in[!i]*)
        *(.rodata.ini .rodata.ini[!t]*)
    }

    .data ALIGN(4) : {
        *(.data.first)
        /* Each by alignment, the widest first: no gaps between the small variables (14 bytes
         * of them with clang in the compiler's order). */
        *(SORT_BY_ALIGNMENT(.data .data.*))
        *(SORT_BY_ALIGNMENT(.bss .bss.*) COMMON)
        data_end = .;
    }

    /* Its data first: data_end then names no function (the stack bound reads each relocation's
     * value that is a function's address as that function's address taken). */
    .serial : {
        *(.serial.data*)
        *(.serial.text*)
        serial_end = .;
    }

    /* The long-name functions (bridge -L): kept up to lfn_end only with -L, and with them the
     * serial line's code before them, whatever the transport. */
    .lfn : {
        *(.lfn.data*)
        *(.lfn.text*)
        lfn_end = .;
    }

    /* The packet driver link (bridge -P): resident up to pktdrv_end only with it, the serial
     * line's and the long names' bytes below it then kept too. */
    .pktdrv : {
        *(.pktdrv.data*)
        *(.pktdrv.text*)
        pktdrv_end = .;
    }

    .init : {
        *(.text.init*)
        *(.rodata.init*)
        image_end = .;
    }

    /* DOS loads at most 64 KiB less the PSP. */
    ASSERT(image_end - 0x100 <= 65280, "the .COM image is larger than DOS can load")
    ASSERT(_start == 0x100, "the start-up must be the first code of the image")

    /DISCARD/ : {
        *(.eh_frame*)
        *(.comment)
        *(.note*)
    }
}
