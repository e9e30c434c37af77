// Stack-image call for x86-64: the callee finds the image where its stack
// arguments lie and the call context in r12, which calls preserve. What the
// callee changed on the stack is copied back into the image.
//
// uint64_t CallByStackImage(void* function, void* image, uint32_t length,
//                           uint32_t roundedLength, void* context)
#if defined(__x86_64__)
    .text
    .globl CallByStackImage
    .hidden CallByStackImage
    .type CallByStackImage, @function
CallByStackImage:
    .cfi_startproc
    push %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    mov %rsp, %rbp
    .cfi_def_cfa_register %rbp
    push %r12
    push %r13
    push %r14
    push %r15
    push %rbx
    .cfi_offset %r12, -24
    .cfi_offset %r13, -32
    .cfi_offset %r14, -40
    .cfi_offset %r15, -48
    .cfi_offset %rbx, -56
    mov %rdi, %r13
    mov %rsi, %r14
    mov %edx, %r15d
    mov %r8, %r12
    mov %ecx, %eax
    add $31, %rax
    and $-16, %rax
    sub %rax, %rsp
    and $-16, %rsp
    mov %rsp, %rbx
    mov %rsp, %rdi
    mov %r14, %rsi
    mov %r15, %rcx
    cld
    rep movsb
    xor %eax, %eax
    call *%r13
    mov %r14, %rdi
    mov %rbx, %rsi
    mov %r15, %rcx
    cld
    rep movsb
    lea -40(%rbp), %rsp
    pop %rbx
    pop %r15
    pop %r14
    pop %r13
    pop %r12
    pop %rbp
    .cfi_def_cfa %rsp, 8
    ret
    .cfi_endproc
    .size CallByStackImage, .-CallByStackImage
#endif
    .section .note.GNU-stack, "", @progbits
