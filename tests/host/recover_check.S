// recover_check(uint64_t out[8], RuntimeRecoverBuf* buffer): loads known
// values into RBX, RBP, R12 to R15, MXCSR and the x87 control word, arms the
// buffer, clobbers all of them in a deeper frame and jumps back. out receives
// the registers as runtime_setjmp's second return found them (MXCSR at byte
// 48, control word at byte 56). Returns runtime_setjmp's second result. The
// caller's own state is restored before returning.

    .text
    .globl recover_check
    .type recover_check, @function
recover_check:
    pushq %rbx
    pushq %rbp
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $40, %rsp              // 0 saved MXCSR, 4 saved CW, 8 out, 16 buffer, 24 scratch
    stmxcsr 0(%rsp)
    fnstcw 4(%rsp)
    movq %rdi, 8(%rsp)
    movq %rsi, 16(%rsp)

    movabsq $0x1111111111111111, %rbx
    movabsq $0x2222222222222222, %rbp
    movabsq $0x3333333333333333, %r12
    movabsq $0x4444444444444444, %r13
    movabsq $0x5555555555555555, %r14
    movabsq $0x6666666666666666, %r15
    movl $0xFF80, 24(%rsp)      // all masked, round toward zero, flush to zero
    ldmxcsr 24(%rsp)
    movw $0x0C7F, 28(%rsp)      // single precision, round toward zero
    fldcw 28(%rsp)

    movq 16(%rsp), %rdi
    call runtime_setjmp
    testl %eax, %eax
    jnz 1f
    movq 16(%rsp), %rdi
    call clobber_and_jump
    ud2

1:  movq 8(%rsp), %rdi          // also proves RSP came back
    movq %rbx, 0(%rdi)
    movq %rbp, 8(%rdi)
    movq %r12, 16(%rdi)
    movq %r13, 24(%rdi)
    movq %r14, 32(%rdi)
    movq %r15, 40(%rdi)
    stmxcsr 48(%rdi)
    fnstcw 56(%rdi)
    ldmxcsr 0(%rsp)
    fldcw 4(%rsp)
    addq $40, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbp
    popq %rbx
    ret
    .size recover_check, . - recover_check

    .type clobber_and_jump, @function
clobber_and_jump:
    pushq %rbp
    subq $64, %rsp
    movq $-1, %rbx
    movq $-1, %rbp
    movq $-1, %r12
    movq $-1, %r13
    movq $-1, %r14
    movq $-1, %r15
    movl $0x1F80, 0(%rsp)       // the defaults
    ldmxcsr 0(%rsp)
    movw $0x037F, 4(%rsp)
    fldcw 4(%rsp)
    call runtime_longjmp
    ud2
    .size clobber_and_jump, . - clobber_and_jump

    .section .note.GNU-stack, "", @progbits
