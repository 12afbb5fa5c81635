# Finds x87 instructions in the loops of processing routines.
#
# Input: `objdump -dr -C --no-show-raw-insn` of the objects linked into one
# deliverable (i686). The processing routines are the functions named
# Process... (the routines a module installs, their trampolines) and every
# function they call directly, found through the call and jump relocations.
# A loop is a backward jump and every instruction on a path from its target
# back to it (through jumps and fall-throughs; a jump through a table is not
# followed). A backward jump to shared code that returns is no loop. Any x87 instruction there (fld, fstp, fild, fistp, ..., and the
# control-word loads and stores fldcw, fnstcw) is reported as
#   <dll>: <function>: x87 '<instruction>' at <address> in the loop <from>-<to>
# and the exit status is 1 when anything was found.
#   usage: objdump ... | awk -v dll=<name> -f check_x87_loops.awk

# Value of a hexadecimal number (mawk has no strtonum).
function hex(h,    i, v) {
    v = 0
    h = tolower(h)
    for (i = 1; i <= length(h); i++) v = v * 16 + index("0123456789abcdef", substr(h, i, 1)) - 1
    return v
}

# The instruction's mnemonic, prefixes dropped.
function mnemonic(text,    m) {
    m = text
    sub(/^(rep[a-z]* |lock |data16 |notrack |bnd |ds |cs )+/, "", m)
    sub(/[ \t].*/, "", m)
    return m
}

function isx87(text,    m) {
    m = mnemonic(text)
    return m ~ /^f/ && !(m ~ /^fx(save|rstor)/)
}

# Index of the jump target of instruction i inside this function, or 0.
function target(i,    t, fn) {
    if (!(insn[i] ~ /^j[a-z]*[ \t]/)) return 0
    if (!match(insn[i], /[ \t][0-9a-f]+ </)) return 0
    t = substr(insn[i], RSTART + 1, RLENGTH - 3)
    fn = substr(insn[i], RSTART + RLENGTH)
    sub(/(\+0x[0-9a-f]+)?>$/, "", fn)
    if (fn != name) return 0
    t = hex(t)
    return (t in at) ? at[t] : 0
}

# Checks the function read so far. A backward jump closes a loop when its
# target reaches it again through the function's jumps and fall-throughs;
# the loop is every instruction on such a path.
function flush(    i, j, k, t, m, any, q, qn, head, body) {
    if (name == "") return
    any = 0
    for (i = 1; i <= n; i++) if (isx87(insn[i])) any = 1
    if (any) {
        # Successors and predecessors.
        for (i = 1; i <= n; i++) { ns[i] = 0; np[i] = 0 }
        for (i = 1; i <= n; i++) {
            m = mnemonic(insn[i])
            t = target(i)
            if (m != "jmp" && m != "ret" && m != "ud2" && i < n) { succ[i, ++ns[i]] = i + 1; pred[i + 1, ++np[i + 1]] = i }
            if (t) { succ[i, ++ns[i]] = t; pred[t, ++np[t]] = i }
        }
        for (j = 1; j <= n; j++) {
            t = target(j)
            if (!t || t > j) continue
            # Forward from the target.
            split("", fwd); qn = 0; fwd[t] = 1; q[++qn] = t
            for (head = 1; head <= qn; head++)
                for (k = 1; k <= ns[q[head]]; k++)
                    if (!(succ[q[head], k] in fwd)) { fwd[succ[q[head], k]] = 1; q[++qn] = succ[q[head], k] }
            if (!(j in fwd)) continue
            # Backward from the jump.
            split("", back); qn = 0; back[j] = 1; q[++qn] = j
            for (head = 1; head <= qn; head++)
                for (k = 1; k <= np[q[head]]; k++)
                    if (!(pred[q[head], k] in back)) { back[pred[q[head], k]] = 1; q[++qn] = pred[q[head], k] }
            for (i = 1; i <= n; i++) {
                if (!(i in fwd) || !(i in back) || !isx87(insn[i])) continue
                body = sprintf("%x", addr[i])
                if ((name, body) in seen) continue
                seen[name, body] = 1
                m = insn[i]
                sub(/^(rep[a-z]* |lock |data16 |notrack |bnd |ds |cs )+/, "", m)
                findings[name] = findings[name] sprintf("%s: %s: x87 '%s' at %x in the loop %x-%x\n", dll, name, m, addr[i], addr[t], addr[j])
            }
        }
    }
    split("", at)
    name = ""
    n = 0
}

# A function starts: "00000000 <void ns::Module::SyncScan<0>(int, int)>:"
/^[0-9a-f]+ <.*>:$/ {
    flush()
    name = $0
    sub(/^[0-9a-f]+ </, "", name)
    sub(/>:$/, "", name)
    defined[name] = 1
    n = 0
    next
}

# A relocation of the instruction before: a call or jump to a named function.
/^\t\t\t[0-9a-f]+: [A-Za-z0-9_]+\t/ {
    if (name != "" && n > 0 && insn[n] ~ /^(call|jmp)/) {
        callee = $0
        sub(/^\t\t\t[0-9a-f]+: [A-Za-z0-9_]+\t/, "", callee)
        calls[name] = calls[name] "\n" callee
    }
    next
}

# An instruction: "  1e:\tmov    0x60(%esi),%edx"
/^ *[0-9a-f]+:\t/ {
    if (name == "") next
    split($0, part, "\t")
    a = part[1]
    sub(/^ */, "", a)
    sub(/:$/, "", a)
    n++
    addr[n] = hex(a)
    at[addr[n]] = n
    insn[n] = part[2]
    for (p = 3; p in part; p++) insn[n] = insn[n] "\t" part[p]
    # A call resolved in place (same section): "call   1234 <helper(int)>"
    if (insn[n] ~ /^call/ && match(insn[n], /<[^>]*>$/)) {
        callee = substr(insn[n], RSTART + 1, RLENGTH - 2)
        sub(/\+0x[0-9a-f]+$/, "", callee)
        calls[name] = calls[name] "\n" callee
    }
    next
}

END {
    flush()
    # Processing routines and everything they call.
    for (f in defined)
        if (f ~ /(::|[ <])Process[A-Za-z]*[<(]/ || f ~ /ProcessTrampoline/) { reach[f] = 1; queue[++qn] = f }
    for (qi = 1; qi <= qn; qi++) {
        cnt = split(calls[queue[qi]], list, "\n")
        for (c = 1; c <= cnt; c++)
            if (list[c] != "" && !(list[c] in reach)) { reach[list[c]] = 1; queue[++qn] = list[c] }
    }
    bad = 0
    for (f in reach) {
        if (f in findings) {
            printf "%s", findings[f] > "/dev/stderr"
            bad++
        }
    }
    routines = 0
    for (f in reach) if (f in defined) routines++
    if (bad) {
        printf "FAIL: %s: %d processing routine(s) with x87 instructions in a loop\n", dll, bad > "/dev/stderr"
        exit 1
    }
    printf "%s: %d processing routines, no x87 instruction in their loops\n", dll, routines
}
