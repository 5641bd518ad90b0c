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
global plat_int25
global plat_shift_keep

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

; void plat_int25(int_regs* r)   EAX = r: INT 25h (absolute disk read) with
; the registers of r, back into r. INT 25h returns with RETF and leaves the
; caller's flags on the stack; they are taken off, and the flags it
; returned with (CF: failed) go into r. Only start-up reads a disk.
; int_regs: eax 0, ebx 4, ecx 8, edx 12, esi 16, edi 20, ds 24, es 26, flags 28
plat_int25:
        push    ebx
        push    esi
        push    edi
        push    ebp
        push    ds
        push    es
        movzx   ebp, ax
        push    ebp
        mov     es, [bp+26]
        mov     ax, [bp+24]
        test    ax, ax
        jz      .keep_ds
        mov     ds, ax
.keep_ds:
        mov     eax, [bp+0]
        mov     ebx, [bp+4]
        mov     ecx, [bp+8]
        mov     edx, [bp+12]
        mov     esi, [bp+16]
        mov     edi, [bp+20]
        int     25h
        pushf
        pop     word [cs:int25_flags]
        add     sp, 2               ; the flags INT 25h left
        push    eax
        mov     bp, sp
        mov     bp, [bp+4]          ; r
        pop     dword [bp+0]
        push    word [cs:int25_flags]
        pop     word [bp+28]
        mov     [bp+4], ebx
        mov     [bp+8], ecx
        mov     [bp+12], edx
        mov     [bp+16], esi
        mov     [bp+20], edi
        mov     [bp+24], ds
        mov     [bp+26], es
        pop     ebp
        pop     es
        pop     ds
        pop     ebp
        pop     edi
        pop     esi
        pop     ebx
        cld
        o32 ret

; void plat_shift_keep(uint16_t end, uint16_t entry, uint16_t paras)
; EAX = end, EDX = entry, ECX = paras: stays resident in the program's own
; block with the resident part (0100h up to end, what start-up has written
; of it: never this code, which lies above) moved down over the PSP's
; dead tail. DOS reads a PSP only up to 5Ch (the FCBs, the command tail and
; the default DTA behind are the program's own), so the first PSP_KEPT
; bytes stay and the resident part goes right behind them, by whole
; paragraphs: its offsets are then those it was linked at, in the segment
; (0100h - PSP_KEPT) / 16 paragraphs below the PSP (plat_keep_shift in
; far.h). Everything after the copy is here, in start-up code above end:
; the resident code it overwrites is not run again until the multiplex
; vector, set last, leads to its new place.
PSP_KEPT equ 60h
plat_shift_keep:
        mov     bx, ds
        mov     es, bx
        mov     bp, cx
        mov     cx, ax
        sub     cx, 100h
        mov     si, 100h
        mov     di, PSP_KEPT
        cld
        rep movsb
        sub     bx, (100h - PSP_KEPT) / 16
        mov     ds, bx
        mov     ax, 252Fh           ; DS:DX the multiplex entry at its new place
        int     21h
        mov     ax, es
        mov     ds, ax
        mov     bx, bp
        mov     ah, 4Ah             ; ES = the PSP: the block to its resident size
        int     21h
        mov     dx, bp
        mov     ax, 3100h
        int     21h
        o32 ret                     ; not reached

section .data
int25_flags: dw 0
old_cpu_msg: db "Vantorix needs an 80386 or later processor.", 13, 10, "$"

section .note.GNU-stack noalloc noexec nowrite progbits
