; FATCALLS.COM path newname     (the file calls)
; FATCALLS.COM /S path          (the free-space calls of path's drive)
; Makes every INT 21h file call a program makes on a name and prints what
; DOS answered, one line per call, "NNNN CF=c AX=xxxx" and for some a word
; more. Run on the same names of a CD drive and of a FAT copy of the disc,
; the two tables must agree; whatever a call makes on the FAT drive is
; undone at once (unprinted), so every row sees the tree as it was:
;   3D00 3D01 3D02   open for reading, writing, both (closed when opened)
;   6C01             extended open: open if it exists (CX afterwards)
;   6C11 6C12        extended open: create if missing, else open / replace
;   4300             get attributes (CX afterwards)
;   4301             set attributes to what 4300 gave (01h when it failed)
;   4E00 4F00        find first (CX=16h), find next: the name and attribute
;   3B00             chdir (the drive's directory is put back)
;   3900 3A00        make directory, remove directory
;   4100             delete
;   5600             rename to newname
;   3C00 5B00        create, create new (CX=0)
; With /S: 3600 (AX=FFFFh reads CF=1) and 7303h (a 30h-byte buffer) on the
; drive of path.
        org 100h
        cld
        mov si, 81h
        mov di, path
        call arg
        cmp byte [path], '/'
        jne .two
        mov di, path
        call arg
        jmp space
.two:   mov di, path2
        call arg

; ---------------------------------------------------------------- file calls
        mov dl, 0                ; the drive of the name (0: current)
        cmp byte [path + 1], ':'
        jne .cwd
        mov dl, [path]
        and dl, 0DFh
        sub dl, 'A' - 1
        mov [cwd], dl
        add byte [cwd], 'A' - 1
.cwd:   mov si, cwd + 3
        mov ah, 47h
        int 21h
        jc .nocwd
        mov byte [have_cwd], 1
.nocwd:
        ; 3D00, 3D01, 3D02
        mov bl, 0
.open:  push bx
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
        call show_close
        pop bx
        inc bl
        cmp bl, 3
        jb .open

        ; 6C01, 6C11, 6C12
        mov dx, t6c01
        mov cx, 0001h
        call ext_open
        mov dx, t6c11
        mov cx, 0011h
        call ext_open
        mov dx, t6c12
        mov cx, 0012h
        call ext_open

        ; 4300 and 4301
        mov dx, t4300
        call say
        mov ax, 4300h
        mov dx, path
        int 21h
        jc .attr
        mov [attr], cx
        mov ax, cx
.attr:  call show_cf_ax
        mov dx, t4301
        call say
        mov ax, 4301h
        mov cx, [attr]
        mov dx, path
        int 21h
        call show_cf_ax

        ; 4E00 and 4F00, in the PSP's DTA at 0080h
        mov dx, t4e00
        call say
        mov ah, 4Eh
        mov cx, 16h
        mov dx, path
        int 21h
        call show_found
        jc .chdir
        mov dx, t4f00
        call say
        mov ah, 4Fh
        int 21h
        call show_found

        ; 3B00, the directory put back
.chdir: mov dx, t3b00
        call say
        mov ah, 3Bh
        mov dx, path
        int 21h
        call show_cf_ax
        cmp byte [have_cwd], 0
        je .mkdir
        mov ah, 3Bh
        mov dx, cwd
        int 21h

        ; 3900 (removed again), 3A00 (made again)
.mkdir: mov dx, t3900
        call say
        mov ah, 39h
        mov dx, path
        int 21h
        pushf
        call show_cf_ax
        popf
        jc .rmdir
        mov ah, 3Ah
        mov dx, path
        int 21h
.rmdir: mov dx, t3a00
        call say
        mov ah, 3Ah
        mov dx, path
        int 21h
        pushf
        call show_cf_ax
        popf
        jc .del
        mov ah, 39h
        mov dx, path
        int 21h

        ; 4100, 5600 (renamed back)
.del:   mov dx, t4100
        call say
        mov ah, 41h
        mov dx, path
        int 21h
        call show_cf_ax
        mov dx, t5600
        call say
        mov ah, 56h
        mov dx, path
        mov di, path2
        int 21h
        pushf
        call show_cf_ax
        popf
        jc .creat
        mov ah, 56h
        mov dx, path2
        mov di, path
        int 21h

        ; 3C00, 5B00 (closed and deleted again)
.creat: mov dx, t3c00
        call say
        mov ah, 3Ch
        call create
        mov dx, t5b00
        call say
        mov ah, 5Bh
        call create
        jmp quit

; ---------------------------------------------------------------- free space
space:  mov dx, t3600
        call say
        mov dl, [path]
        and dl, 0DFh
        sub dl, 'A' - 1
        mov ah, 36h
        int 21h
        cmp ax, 0FFFFh
        stc
        je .show
        clc
.show:  call show_cf_ax
        mov dx, t7303
        call say
        mov byte [path + 2], '\'
        mov byte [path + 3], 0
        mov ax, 7303h
        mov dx, path
        mov di, buf
        mov cx, 30h
        stc
        int 21h
        call show_cf_ax
quit:   mov ax, 4C00h
        int 21h

; ---------------------------------------------------------------- helpers

; the next word of the command line at SI to DI; none: the usage
arg:    mov cx, 79
        push di
        call word_arg
        pop ax
        cmp di, ax
        je usage
        ret

usage:  mov dx, tuse
        call say
        mov ax, 4C01h
        int 21h

; prints the answer of a handle open in CF and AX; closes what opened
show_close:
        pushf
        push ax
        call show_cf_ax
        pop bx
        popf
        jc .done
        mov ah, 3Eh
        int 21h
.done:  ret

; extended open of path, action CX (into DX), mode 0; prints the answer and
; CX; what it made is deleted
ext_open:
        call say
        mov dx, cx
        mov ax, 6C00h
        mov bx, 0
        mov cx, 0
        mov si, path
        int 21h
        jc .err
        push ax
        push cx
        call show_cf_ax_more
        mov dx, tcx
        call say
        pop ax
        push ax
        call hex16
        mov dx, crlf
        call say
        pop cx
        pop bx
        mov ah, 3Eh
        int 21h
        cmp cx, 2
        jne .done
        mov ah, 41h
        mov dx, path
        int 21h
.done:  ret
.err:   jmp show_cf_ax

; create (AH 3Ch or 5Bh) of path with CX=0; prints; what it made is closed
; and deleted
create: mov cx, 0
        mov dx, path
        int 21h
        pushf
        push ax
        call show_cf_ax
        pop bx
        popf
        jc .done
        mov ah, 3Eh
        int 21h
        mov ah, 41h
        mov dx, path
        int 21h
.done:  ret

; the answer of a find call; on success the found name and attribute too
show_found:
        pushf
        push ax
        jc .err
        call show_cf_ax_more
        mov dx, tsp
        call say
        mov si, 80h + 1Eh
        mov di, found
.name:  lodsb
        cmp al, 0
        je .end
        stosb
        cmp di, found + 13
        jb .name
.end:   mov byte [di], '$'
        mov dx, found
        call say
        mov dx, tsp
        call say
        mov al, [80h + 15h]
        call hex8
        mov dx, crlf
        call say
        pop ax
        popf
        ret
.err:   call show_cf_ax
        pop ax
        popf
        ret

; show_cf_ax without the line end
show_cf_ax_more:
        push ax
        mov dx, tcf0
        jnc .nc
        mov dx, tcf1
.nc:    call say
        pop ax
hex16:  push ax
        mov al, ah
        call hex8
        pop ax
        jmp hex8

%include "print.inc"

have_cwd: db 0
attr:   dw 1
t3d:    db "3D0x$"
t6c01:  db "6C01$"
t6c11:  db "6C11$"
t6c12:  db "6C12$"
t4300:  db "4300$"
t4301:  db "4301$"
t4e00:  db "4E00$"
t4f00:  db "4F00$"
t3b00:  db "3B00$"
t3900:  db "3900$"
t3a00:  db "3A00$"
t4100:  db "4100$"
t5600:  db "5600$"
t3c00:  db "3C00$"
t5b00:  db "5B00$"
t3600:  db "3600$"
t7303:  db "7303$"
tcx:    db " CX=$"
tsp:    db " $"
tuse:   db "usage: FATCALLS path newname | FATCALLS /S path", 13, 10, "$"
cwd:    db "@:\"
        times 68 db 0
path:   times 80 db 0
path2:  times 80 db 0
found:  times 14 db 0
buf:    times 30h db 0
