; Entry of VANTORIX.COM. DOS starts a .COM with CS=DS=ES=SS = the PSP,
; IP=0100h and SP near the top of the segment.
bits 16
cpu 386

extern vtx_main
extern __image_end
extern __bss_end
global _start
global cpu_probe_8086
global cpu_probe_286

section .text
_start:
        jmp     near check_cpu

section .text.init
; The compiled code uses 32-bit registers: refuse to run on an 8086/8088 or
; an 80286. On an 8086 FLAGS bits 12-15 read as 1 whatever is written; on a
; 286 in real mode bits 12-14 read as 0.
check_cpu:
        pushf
        pushf
        pop     ax
        and     ax, 0FFFh
        push    ax
        popf
        pushf
        pop     ax
cpu_probe_8086:
        and     ax, 0F000h
        cmp     ax, 0F000h
        je      old_cpu
        mov     ax, 7000h
        push    ax
        popf
        pushf
        pop     ax
cpu_probe_286:
        test    ax, 7000h
        jz      old_cpu
        popf
        ; 386 or later from here on.
        movzx   esp, sp
        cld
        ; Zero the transient data that is not part of the file.
        mov     di, __image_end
        mov     cx, __bss_end
        sub     cx, di
        xor     al, al
        rep     stosb
        call    dword vtx_main
        ; vtx_main does not return.
old_cpu:
        popf
        mov     dx, old_cpu_msg
        mov     ah, 09h
        int     21h
        mov     ax, 4C01h
        int     21h

section .data
old_cpu_msg: db "Vantorix needs an 80386 or later processor.", 13, 10, "$"

section .note.GNU-stack noalloc noexec nowrite progbits
