/* SPDX-License-Identifier: MIT */
/* interp.c -- a small bytecode interpreter in the shape of a real one: a
 * switch over opcodes in a loop, with one checkpoint in the loop (silent:
 * the operator sets nothing).  bench/interp_callgrind.sh counts the
 * instructions of run() under callgrind in this build and in the same build
 * with MONITOR_DISABLE, which has no site at all.  The program computes
 * fib(N) by recursion in its own bytecode. */
#include <monitor/dbg.h>
#include <stdio.h>
#include <stdlib.h>

enum op { PUSH, LOAD, ADD, SUB, LESS, JUMP_IF, CALL, RET, HALT };

/* The program: fib(n) = n < 2 ? n : fib(n - 1) + fib(n - 2), its argument
 * in the slot where the frame begins, its result left in that slot. */
int run(int n);

/* The interpreter: a value stack and a call stack of return addresses and
 * frame bases. */
int run(int n) {
  static const int prog[] = {
      /*  0 */ LOAD, 0, PUSH, 2, LESS, JUMP_IF, 22,
      /*  7 */ LOAD, 0, PUSH, 1, SUB, CALL, 0,
      /* 14 */ LOAD, 0, PUSH, 2, SUB, CALL, 0,
      /* 21 */ ADD,
      /* 22 */ RET,
  };
  int stack[4096], frames[2048], returns[2048];
  int sp = 0, fp = 0, depth = 0, pc = 0;
  stack[sp++] = n;
  frames[depth] = 0;
  returns[depth++] = -1;
  for (;;) {
    int op = prog[pc++];
    dbg("interp_step", 9, "pc=%d op=%d\n", pc, op);
    switch (op) {
      case PUSH: stack[sp++] = prog[pc++]; break;
      case LOAD: stack[sp++] = stack[fp + prog[pc++]]; break;
      case ADD: sp--; stack[sp - 1] += stack[sp]; break;
      case SUB: sp--; stack[sp - 1] -= stack[sp]; break;
      case LESS: sp--; stack[sp - 1] = stack[sp - 1] < stack[sp]; break;
      case JUMP_IF: {
        int to = prog[pc++];
        if (stack[--sp]) pc = to;
        break;
      }
      case CALL:
        frames[depth] = sp - 1;  /* the argument just pushed */
        returns[depth++] = pc + 1;
        fp = sp - 1;
        pc = prog[pc];
        break;
      case RET: {
        int result = stack[sp - 1];
        depth--;
        sp = frames[depth];
        stack[sp++] = result;
        if (returns[depth] < 0) return result;
        pc = returns[depth];
        fp = frames[depth - 1];
        break;
      }
      default: return -1;
    }
  }
}

int main(int argc, char **argv) {
  int n = argc > 1 ? atoi(argv[1]) : 27;
  dbg_init();
  printf("fib(%d) = %d\n", n, run(n));
  return 0;
}
