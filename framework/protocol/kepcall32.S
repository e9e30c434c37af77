// Both call forms for 32-bit x86 (cdecl: every argument is on the stack).
#if defined(__i386__)
    .text

// uint64_t KepCallBySlots32(void* function, uint32_t count,
//                           const uint64_t* slots, const uint32_t* kinds)
// Each slot is pushed at its own width: a word or a float (kinds 0 and 2) as
// its first 4 bytes, a double or an 8-byte integer (kinds 1 and 3) as its 8.
// With kinds[count] 1 or 2 the x87 result is stored as a double into
// slots[count]; an integer result comes back in edx:eax.
    .globl KepCallBySlots32
    .hidden KepCallBySlots32
    .type KepCallBySlots32, @function
KepCallBySlots32:
    .cfi_startproc
    push %ebp
    .cfi_def_cfa_offset 8
    .cfi_offset %ebp, -8
    mov %esp, %ebp
    .cfi_def_cfa_register %ebp
    push %ebx
    push %esi
    push %edi
    mov 12(%ebp), %ecx
    mov 16(%ebp), %esi
    mov 20(%ebp), %edi
    xor %edx, %edx
    xor %eax, %eax
1:  cmp %ecx, %eax
    jae 2f
    add $4, %edx
    testl $1, (%edi,%eax,4)
    jz 3f
    add $4, %edx
3:  inc %eax
    jmp 1b
2:  sub %edx, %esp
    and $-16, %esp
    mov %esp, %ebx
    xor %eax, %eax
4:  cmp %ecx, %eax
    jae 5f
    mov (%esi,%eax,8), %edx
    mov %edx, (%ebx)
    testl $1, (%edi,%eax,4)
    jz 6f
    mov 4(%esi,%eax,8), %edx
    mov %edx, 4(%ebx)
    add $4, %ebx
6:  add $4, %ebx
    inc %eax
    jmp 4b
5:  call *8(%ebp)
    mov 12(%ebp), %ecx
    mov (%edi,%ecx,4), %ebx
    dec %ebx
    cmp $1, %ebx
    ja 7f
    fstpl (%esi,%ecx,8)
7:  lea -12(%ebp), %esp
    pop %edi
    pop %esi
    pop %ebx
    pop %ebp
    .cfi_def_cfa %esp, 4
    ret
    .cfi_endproc
    .size KepCallBySlots32, .-KepCallBySlots32

// uint64_t CallByStackImage(void* function, void* image, uint32_t length,
//                           uint32_t roundedLength, void* context)
// The context goes in esi, which calls preserve.
    .globl CallByStackImage
    .hidden CallByStackImage
    .type CallByStackImage, @function
CallByStackImage:
    .cfi_startproc
    push %ebp
    .cfi_def_cfa_offset 8
    .cfi_offset %ebp, -8
    mov %esp, %ebp
    .cfi_def_cfa_register %ebp
    push %ebx
    push %esi
    push %edi
    mov 20(%ebp), %eax
    add $31, %eax
    and $-16, %eax
    sub %eax, %esp
    and $-16, %esp
    mov %esp, %ebx
    mov %esp, %edi
    mov 12(%ebp), %esi
    mov 16(%ebp), %ecx
    cld
    rep movsb
    mov 24(%ebp), %esi
    call *8(%ebp)
    mov 12(%ebp), %edi
    mov %ebx, %esi
    mov 16(%ebp), %ecx
    cld
    rep movsb
    lea -12(%ebp), %esp
    pop %edi
    pop %esi
    pop %ebx
    pop %ebp
    .cfi_def_cfa %esp, 4
    ret
    .cfi_endproc
    .size CallByStackImage, .-CallByStackImage
#endif
    .section .note.GNU-stack, "", @progbits
