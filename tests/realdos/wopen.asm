; WOPEN.COM [+R] [/F] path
; Tries to open a file in each of the ways a program asks to write it, and
; prints what DOS answered, one line per call:
;   +R    first sets the read-only attribute (INT 21h 4301h, CX=1)
;   3D00  open for reading          3D01  open for writing
;   3D02  open for reading and writing
;   /F    also an FCB open (INT 21h 0Fh) of the drive and last name of the
;         path, parsed by 2901h
; A handle call prints "CF=c AX=xxxx" (AX is the handle or the error code);
; the FCB open prints "AL=xx" (00 opened, FF not). Whatever opens is closed.
        org 100h
        cld
        mov si, 81h
next:   lodsb
        cmp al, ' '
        je next
        cmp al, 9
        je next
        cmp al, 13
        je usage
        cmp al, '+'
        jne .notr
        lodsb
        or al, 20h
        cmp al, 'r'
        jne usage
        mov byte [want_r], 1
        jmp next
.notr:  cmp al, '/'
        jne .path
        lodsb
        or al, 20h
        cmp al, 'f'
        jne usage
        mov byte [want_f], 1
        jmp next
.path:  dec si
        mov di, path
        mov cx, 79
        call word_arg

        cmp byte [want_r], 0
        je .opens
        mov dx, t4301
        call say
        mov ax, 4301h
        mov cx, 1
        mov dx, path
        int 21h
        call show_cf_ax
.opens: mov bl, 0
.one:   push bx
        mov al, bl
        add al, '0'
        mov [t3d + 3], al
        mov dx, t3d
        call say
        pop bx
        push bx
        mov al, bl
        mov ah, 3Dh
        mov dx, path
        int 21h
        pushf
        push ax
        call show_cf_ax
        pop bx
        popf
        jc .shut
        mov ah, 3Eh
        int 21h
.shut:  pop bx
        inc bl
        cmp bl, 3
        jb .one

        cmp byte [want_f], 0
        je quit
        mov dx, t0f
        call say
        ; An FCB holds a drive and a name, no directory: "X:" and the last
        ; part of the path are parsed, so the file must be in the current
        ; directory of its drive (the root, right after boot).
        mov si, path
        mov di, fcbname
        cmp byte [path + 1], ':'
        jne .last
        movsw
.last:  mov bx, si
.scan:  lodsb
        cmp al, 0
        je .got
        cmp al, '\'
        jne .scan
        mov bx, si
        jmp .scan
.got:   mov si, bx
.name:  lodsb
        stosb
        cmp al, 0
        jne .name
        mov si, fcbname
        mov di, fcb
        mov ax, 2901h
        int 21h
        mov dx, fcb
        mov ah, 0Fh
        int 21h
        push ax
        mov dx, tal
        call say
        pop ax
        push ax
        call hex8
        mov dx, crlf
        call say
        pop ax
        cmp al, 0
        jne quit
        mov dx, fcb
        mov ah, 10h
        int 21h
quit:   mov ax, 4C00h
        int 21h
usage:  mov dx, tuse
        call say
        mov ax, 4C01h
        int 21h

%include "print.inc"

want_r: db 0
want_f: db 0
t4301:  db "4301$"
t3d:    db "3D0x$"
t0f:    db "0F$"
tal:    db " AL=$"
tuse:   db "usage: WOPEN [+R] [/F] path", 13, 10, "$"
path:   times 80 db 0
fcbname: times 80 db 0
fcb:    times 44 db 0
