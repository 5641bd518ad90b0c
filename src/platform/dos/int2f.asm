; The multiplex entry (INT 2Fh) and the two calls out of the program:
; INT 21h with a register block, and a far call to a device driver.
; All of this stays resident.
bits 16
cpu 386

extern busy_flag
extern chain_flag
extern caller_regs
extern prev_int2f
extern private_sp
extern int2f_dispatch

global int2f_handler
global plat_int21
global plat_call_far

; regs16 caller_regs: di 0, si 2, ax 4, cx 6, dx 8, flags 10, bx 12, es 14,
; ds 16: the image's words are stored there in that order, and the six from
; +2 to +13 taken back
; Register image on the caller's stack, from BP after the pushes below:
IMG_GS    equ 0
IMG_FS    equ 2
IMG_ES    equ 4
IMG_DS    equ 6
IMG_EDI   equ 8
IMG_ESI   equ 12
IMG_EBP   equ 16
IMG_EBX   equ 24
IMG_EDX   equ 28
IMG_ECX   equ 32
IMG_EAX   equ 36
IMG_LIVEF equ 40      ; FLAGS as they were when the handler was entered
IMG_FLAGS equ 46      ; FLAGS the INT instruction pushed (the caller's own)

; No alignment: the entry code follows the 3-byte jump at 0100h directly
; (real mode fetches code at any address at the same cost; the 16-byte
; default left 13 resident bytes of fill).
section .text align=1
; Every multiplex call in the system comes through here first, so a call
; that is not ours is handed on before anything else is touched: the AH test
; runs under a saved FLAGS word, and POPF puts back the very flags the INT
; left (interrupts off), so the previous handler sees every register, all 32
; bits, and the caller's interrupt frame as if it had been called directly.
int2f_handler:
        pushf
        cmp     ah, 11h
        je      ours
        cmp     ah, 15h
        je      ours
        popf
        jmp     far [cs:prev_int2f]
ours:
        ; The entry FLAGS are already stacked: the image goes on top of them.
        pushad
        push    ds
        push    es
        push    fs
        push    gs
        mov     bp, sp
        mov     ax, cs              ; the data segment is the code segment
        mov     ds, ax
        mov     es, ax
        cld
        cmp     word [busy_flag], 0
        jne     pass_on             ; a call while a service runs: not ours now
        inc     word [busy_flag]
        mov     byte [chain_flag], 0
        mov     di, caller_regs
        mov     ax, [bp+IMG_EDI]
        stosw
        mov     ax, [bp+IMG_ESI]
        stosw
        mov     ax, [bp+IMG_EAX]
        stosw
        mov     ax, [bp+IMG_ECX]
        stosw
        mov     ax, [bp+IMG_EDX]
        stosw
        mov     ax, [bp+IMG_FLAGS]
        stosw
        mov     ax, [bp+IMG_EBX]
        stosw
        mov     ax, [bp+IMG_ES]
        stosw
        mov     ax, [bp+IMG_DS]
        stosw
        cli
        mov     [saved_ss], ss
        mov     [saved_esp], esp
        mov     ax, ds
        mov     ss, ax
        movzx   esp, word [private_sp]
        sti
        call    int2f_dispatch      ; 16 bits: the build gives it the 16-bit RET
        cli
        mov     ss, [saved_ss]
        mov     esp, [saved_esp]
        sti
        mov     bp, sp
        cmp     byte [chain_flag], 0
        jne     declined
        mov     si, caller_regs+2
        lodsw
        mov     [bp+IMG_ESI], ax
        lodsw
        mov     [bp+IMG_EAX], ax
        lodsw
        mov     [bp+IMG_ECX], ax
        lodsw
        mov     [bp+IMG_EDX], ax
        lodsw
        mov     [bp+IMG_FLAGS], ax
        lodsw
        mov     [bp+IMG_EBX], ax
        dec     word [busy_flag]        ; back to 0: the entry raised it from 0
        pop     gs
        pop     fs
        pop     es
        pop     ds
        popad
        add     sp, 2               ; the entry FLAGS; IRET restores the caller's
        iret
declined:
        dec     word [busy_flag]        ; back to 0: the entry raised it from 0
pass_on:
        ; Everything back as the caller had it (the services wrote only
        ; caller_regs, never the image), then on to the previous handler
        ; with the caller's return address and FLAGS still stacked.
        pop     gs
        pop     fs
        pop     es
        pop     ds
        popad
        popf                        ; interrupts are off, as the INT left them
        jmp     far [cs:prev_int2f]

; void plat_int21(int_regs* r, uint32_t n)   EAX = r, DL = 21h, or 2Fh for
; the multiplex interrupt (start-up's removal request)
; int_regs: eax 0, ebx 4, ecx 8, edx 12, esi 16, edi 20, ds 24, es 26, flags 28
plat_int21:
        pushad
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
        cmp     dl, 2Fh             ; the loads below leave the flags alone
        mov     eax, [bp+0]
        mov     ebx, [bp+4]
        mov     ecx, [bp+8]
        mov     edx, [bp+12]
        mov     esi, [bp+16]
        mov     edi, [bp+20]
        je      .multiplex
        int     21h
        jmp     short .done
.multiplex:
        int     2Fh
.done:
        pushf
        push    eax
        mov     bp, sp
        mov     bp, [bp+6]          ; r
        pop     dword [bp+0]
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
        popad
        cld
        ret                         ; 16 bits: the compiled calls of it are of 16

; void plat_call_far(farptr entry, farptr esbx)   EAX = entry, EDX = ES:BX
; A device driver's strategy or interrupt routine: far call, far return.
plat_call_far:
        pushad
        push    ds
        push    es
        push    fs
        push    gs
        push    eax
        mov     bx, dx
        shr     edx, 16
        mov     es, dx
        mov     bp, sp
        call    far [bp]
        add     sp, 4
        pop     gs
        pop     fs
        pop     es
        pop     ds
        popad
        cld
        ret                         ; 16 bits: the compiled calls of it are of 16

section .bss
saved_ss:  resw 1
saved_esp: resd 1

section .note.GNU-stack noalloc noexec nowrite progbits
