// Non-local jumps over the System V callee-saved state; the buffer layout is
// described with RuntimeRecoverBuf in runtime_host.h.

    .text

    .globl runtime_setjmp
    .type runtime_setjmp, @function
runtime_setjmp:
    .cfi_startproc
    movq %rbx, 0(%rdi)
    movq %rbp, 8(%rdi)
    movq %r12, 32(%rdi)
    movq %r13, 40(%rdi)
    movq %r14, 48(%rdi)
    movq %r15, 56(%rdi)
    leaq 8(%rsp), %rax
    movq %rax, 64(%rdi)
    movq (%rsp), %rax
    movq %rax, 72(%rdi)
    stmxcsr 240(%rdi)
    fnstcw 244(%rdi)
    xorl %eax, %eax
    ret
    .cfi_endproc
    .size runtime_setjmp, . - runtime_setjmp

    .globl runtime_longjmp
    .type runtime_longjmp, @function
runtime_longjmp:
    .cfi_startproc
    movq 0(%rdi), %rbx
    movq 8(%rdi), %rbp
    movq 32(%rdi), %r12
    movq 40(%rdi), %r13
    movq 48(%rdi), %r14
    movq 56(%rdi), %r15
    ldmxcsr 240(%rdi)
    fldcw 244(%rdi)
    movq 64(%rdi), %rsp
    movl $1, %eax
    jmpq *72(%rdi)
    .cfi_endproc
    .size runtime_longjmp, . - runtime_longjmp

    .section .note.GNU-stack, "", @progbits
