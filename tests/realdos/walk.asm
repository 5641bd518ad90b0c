; WALK.COM path
; Lists the whole tree below a directory through find first (4Eh, CX=10h)
; and find next (4Fh), depth first in the order DOS gives the entries, one
; line each: the path and the size of a file, the path and "\" of a
; directory. Then "entries N ticks T": how many entries it listed and how
; many BIOS ticks (0040:006Ch) the walk took. The same program runs on the
; real kernel and in the rig, so both make the same calls in the same order
; and their driver requests can be held against each other.
        cpu 386
        org 100h
        cld
        mov si, 81h
        mov di, path
        mov cx, 64
        call word_arg
        cmp di, path
        je usage
        cmp byte [di - 1], '\'
        je .slash
        mov byte [di], '\'
        inc di
.slash: call ticks
        mov [start], eax
        mov bx, dtas
        call walk
        mov dx, t_entries
        call say
        movzx eax, word [count]
        call decimal
        mov dx, t_ticks
        call say
        call ticks
        sub eax, [start]
        call decimal
        mov dx, crlf
        call say
        mov ax, 4C00h
        int 21h

usage:  mov dx, t_usage
        call say
        mov ax, 4C01h
        int 21h

; walk: the directory whose path ends (behind its "\") at DI; BX = the DTA
; of this depth (43 bytes, one per depth, so a search below does not spoil
; this one's).
walk:   mov dx, bx
        mov ah, 1Ah
        int 21h
        mov dword [di], '*.*'   ; "*.*" and its NUL
        mov dx, path
        mov cx, 10h
        mov ah, 4Eh
        int 21h
.entry: jc .done
        cmp byte [bx + 1Eh], '.'
        je .next
        inc word [count]
        push di
        lea si, [bx + 1Eh]
.name:  lodsb
        or al, al
        jz .named
        stosb
        jmp .name
.named: test byte [bx + 15h], 10h
        jnz .dir
        call line               ; the path, a blank and the size
        mov dx, t_blank
        call say
        mov eax, [bx + 1Ah]
        call decimal
        mov dx, crlf
        call say
        pop di
        jmp .next
.dir:   mov al, '\'
        stosb
        call line
        mov dx, crlf
        call say
        cmp bx, dtas + 43 * 15  ; 16 levels at most
        jae .up
        add bx, 43
        call walk
        sub bx, 43
        mov dx, bx              ; this depth's search again
        mov ah, 1Ah
        int 21h
.up:    pop di
.next:  mov ah, 4Fh
        int 21h
        jmp .entry
.done:  ret

; prints the path up to DI
line:   mov byte [di], '$'
        mov dx, path
        jmp say

; prints EAX in decimal
decimal:
        mov si, numend
        mov ecx, 10
.dig:   xor edx, edx
        div ecx
        add dl, '0'
        dec si
        mov [si], dl
        or eax, eax
        jnz .dig
        mov dx, si
        jmp say

ticks:  push es
        push 40h
        pop es
        mov eax, [es:6Ch]
        pop es
        ret

%include "print.inc"

t_usage:   db "usage: WALK path", 13, 10, "$"
t_entries: db "entries $"
t_ticks:   db " ticks $"
t_blank:   db " $"
num:       times 10 db 0
numend:    db "$"
count:     dw 0
start:     dd 0
path:      times 128 db 0
dtas:      times 43 * 16 db 0
