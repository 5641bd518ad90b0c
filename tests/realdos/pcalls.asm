; PCALLS.COM path
; Makes the path calls of INT 21h that a program makes before it opens
; anything, and prints what DOS answered, one line per call:
;   4300  get attributes        (CF=0: AX shows the attributes DOS put in CX)
;   6000  truename              (CF=0: the qualified name on the next line)
;   4E00  find first, CX=16h    (the DTA is the PSP's, at 0080h)
;   3B00  chdir                 (a name that is a directory becomes the
;                                drive's current directory)
; Each line reads "CF=c AX=xxxx".
        org 100h
        cld
        mov si, 81h
        mov di, path
        mov cx, 79
        call word_arg
        cmp di, path
        je usage

        mov dx, t4300
        call say
        mov ax, 4300h
        mov dx, path
        int 21h
        jc .attr
        mov ax, cx
.attr:  call show_cf_ax

        mov dx, t6000
        call say
        mov ah, 60h
        mov si, path
        mov di, truename
        int 21h
        pushf
        call show_cf_ax
        popf
        jc .find
        mov si, truename        ; the name DOS made, then a line end
.len:   lodsb
        cmp al, 0
        jne .len
        mov byte [si - 1], '$'
        mov dx, truename
        call say
        mov dx, crlf
        call say

.find:  mov dx, t4e00
        call say
        mov ah, 4Eh
        mov cx, 16h
        mov dx, path
        int 21h
        call show_cf_ax

        mov dx, t3b00
        call say
        mov ah, 3Bh
        mov dx, path
        int 21h
        call show_cf_ax

        mov ax, 4C00h
        int 21h
usage:  mov dx, tuse
        call say
        mov ax, 4C01h
        int 21h

%include "print.inc"

t4300:  db "4300$"
t6000:  db "6000$"
t4e00:  db "4E00$"
t3b00:  db "3B00$"
tuse:   db "usage: PCALLS path", 13, 10, "$"
path:   times 80 db 0
truename: times 130 db 0
