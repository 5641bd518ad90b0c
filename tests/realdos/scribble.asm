; SCRIBBLE.COM: fills its own segment from 0200h to FF00h with a pattern
; and exits. DOS loads a .COM program into the largest free block, which
; starts where a resident program gave back its transient part, so this
; overwrites whatever a resident program left there after it went resident.
        org 100h
        cld
        mov di, 0200h
        mov cx, (0FF00h - 0200h) / 2
        mov ax, 0E5A5h
        rep stosw
        mov dx, done
        mov ah, 09h
        int 21h
        mov ax, 4C00h
        int 21h
done:   db "scribbled 0200h-FEFFh", 13, 10, "$"
