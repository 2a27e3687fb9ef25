/* DejaVu Sans, the overlay's only font, carried in the program's read-only data. */
    .section .rodata
    .balign 16
    .global zov_dejavu_sans
    .global zov_dejavu_sans_end
zov_dejavu_sans:
    .incbin ZOV_DEJAVU_SANS_PATH
zov_dejavu_sans_end:
    .section .note.GNU-stack, "", @progbits
