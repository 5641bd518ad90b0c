; CALLS7.COM root [file]
; Makes the calls of INT 21h that DOS 7 kernels added, on a drive and on one
; of its files, and shows which redirector calls (INT 2Fh AH=11h) each one
; made: the program hooks INT 2Fh in front of every handler, notes AL of each
; 11xxh call and the carry flag it came back with, and unhooks at the end.
;   7303  FAT32 free space of root (ES:DI a 44-byte buffer): on CF=0 a line
;         "  spc=... bps=... free=... total=..." (clusters, in hex)
;   3600  free space of root's drive: "3600 AX=.. BX=.. CX=.. DX=.."
;   3D00  open file for reading, then with its handle:
;   7142  64-bit seek, CL=2 (from the end), offset 0: on CF=0 the position
;   71A6  file information by handle: on CF=0 the attributes and the size
;   3E00  close
; After each call a line "  2F" lists "AL:CF" of the 11xxh calls it made.
        org 100h
        cld
        mov si, 81h
        mov di, root
        mov cx, 79
        call word_arg
        cmp byte [root], 0
        je usage
        mov di, file
        mov cx, 79
        call word_arg

        mov ax, 352Fh               ; hook INT 2Fh
        int 21h
        mov [old2f], bx
        mov [old2f + 2], es
        mov ax, 252Fh
        mov dx, int2f
        int 21h
        push cs
        pop es

        mov dx, t7303
        call say
        call log_reset
        mov word [buf], 0
        mov word [buf + 2], 0
        mov ax, 7303h
        mov dx, root
        mov di, buf
        mov cx, 44
        stc
        int 21h
        pushf
        call show_cf_ax
        popf
        jc .nofree
        mov dx, tspc
        mov si, buf + 4
        call say32
        mov dx, tbps
        call say32
        mov dx, tfree
        call say32
        mov dx, ttotal
        call say32
        mov dx, crlf
        call say
.nofree:
        call log_show

        mov dx, t3600
        call say
        call log_reset
        mov dl, [root]
        and dl, 1Fh                 ; the letter's drive number, A: = 1
        mov ah, 36h
        int 21h
        call show4
        call log_show

        cmp byte [file], 0
        je .done
        mov dx, t3d00
        call say
        call log_reset
        mov ax, 3D00h
        mov dx, file
        int 21h
        pushf
        mov [handle], ax
        call show_cf_ax
        call log_show
        popf
        jc .done

        mov dx, t7142
        call say
        call log_reset
        mov dword [qpos], 0
        mov dword [qpos + 4], 0
        mov ax, 7142h
        mov bx, [handle]
        mov cl, 2
        mov dx, qpos
        stc
        int 21h
        pushf
        call show_cf_ax
        popf
        jc .noseek
        mov dx, tpos
        mov si, qpos
        call say32
        mov dx, crlf
        call say
.noseek:
        call log_show

        mov dx, t71a6
        call say
        call log_reset
        mov ax, 71A6h
        mov bx, [handle]
        mov dx, buf
        stc
        int 21h
        pushf
        call show_cf_ax
        popf
        jc .noinfo
        mov dx, tattr
        mov si, buf
        call say32
        mov dx, tsize
        mov si, buf + 36
        call say32
        mov dx, crlf
        call say
.noinfo:
        call log_show

        mov dx, t3e00
        call say
        mov ah, 3Eh
        mov bx, [handle]
        int 21h
        call show_cf_ax

.done:  push ds
        mov ax, 252Fh
        lds dx, [old2f]
        int 21h
        pop ds
        mov ax, 4C00h
        int 21h
usage:  mov dx, tuse
        call say
        mov ax, 4C01h
        int 21h

; the hook: notes AL of an 11xxh call, passes it on, notes the carry it
; came back with and hands the handler's flags to the caller
int2f:  cmp ah, 11h
        je .ours
        jmp far [cs:old2f]
.ours:  push bx
        mov bx, [cs:logn]
        cmp bx, logmax
        jae .full
        mov [cs:log + bx], al
.full:  pop bx
        pushf
        call far [cs:old2f]
        push bp
        mov bp, sp
        push ax
        push bx
        pushf
        pop ax
        mov bx, [cs:logn]
        cmp bx, logmax
        jae .full2
        mov [cs:log + bx + 1], al
        add word [cs:logn], 2
.full2: and ax, 08D5h               ; OF SF ZF AF PF CF as the handler left them
        and word [bp + 6], 0F72Ah
        or [bp + 6], ax
        pop bx
        pop ax
        pop bp
        iret

log_reset:
        mov word [logn], 0
        ret

log_show:
        mov dx, t2f
        call say
        xor si, si
.next:  cmp si, [logn]
        jae .end
        mov dx, tsp
        call say
        mov al, [log + si]
        call hex8
        mov dx, tcolon
        call say
        mov al, [log + si + 1]
        and al, 1
        add al, '0'
        mov [digit], al
        mov dx, digit
        call say
        add si, 2
        jmp .next
.end:   mov dx, crlf
        jmp say

; prints the label at DX, then the DWORD at SI in hex; SI moves past it
say32:  call say
        mov al, [si + 3]
        call hex8
        mov al, [si + 2]
        call hex8
        mov al, [si + 1]
        call hex8
        mov al, [si]
        call hex8
        add si, 4
        ret

; " AX=xxxx BX=xxxx CX=xxxx DX=xxxx" and a line end
show4:  push dx
        push cx
        push bx
        push ax
        mov di, tregs
.reg:   mov dx, di
        call say
        pop ax
        push ax
        mov al, ah
        call hex8
        pop ax
        call hex8
        add di, 5
        cmp di, tregs + 20
        jb .reg
        mov dx, crlf
        jmp say

%include "print.inc"

logmax  equ 32
t7303:  db "7303$"
t3600:  db "3600$"
t3d00:  db "3D00$"
t7142:  db "7142$"
t71a6:  db "71A6$"
t3e00:  db "3E00$"
t2f:    db "  2F$"
tsp:    db " $"
tcolon: db ":$"
tspc:   db "  spc=$"
tbps:   db " bps=$"
tfree:  db " free=$"
ttotal: db " total=$"
tpos:   db "  pos=$"
tattr:  db "  attr=$"
tsize:  db " size=$"
tregs:  db " AX=$", " BX=$", " CX=$", " DX=$"
tuse:   db "usage: CALLS7 root [file]", 13, 10, "$"
digit:  db "0$"
old2f:  dd 0
logn:   dw 0
handle: dw 0
qpos:   dq 0
log:    times logmax db 0
root:   times 80 db 0
file:   times 80 db 0
buf:    times 64 db 0
