/* The supervisor's program, built into the worker's library as bytes (see
   command.cpp): nothing to find on disk at run time. */
__asm__(".section .rodata\n"
        ".balign 64\n"
        ".global vela_supervisor_image\n"
        "vela_supervisor_image:\n"
        ".incbin \"" VELA_SUPERVISOR_PATH "\"\n"
        ".global vela_supervisor_image_end\n"
        "vela_supervisor_image_end:\n"
        ".previous\n");
