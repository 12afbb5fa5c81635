// The operator loops on one wide instruction set, included once per set by
// algorithms.cpp inside a namespace that defines:
//   V               the vector operations (N samples of doubles per vector)
//   KV_LOOP_ENTRY   the attributes of an entry point (target, stack realignment)
// Each loop does per sample exactly the scalar loop's operations in the same
// order (the samples of a vector side by side, no fused multiply-add), so its
// bits are the scalar loop's. A phase that runs as a serial sum is computed
// ahead (a serial sum of scalars, as before); the loop reads it.
//
// No include guard: meant to be included more than once.

// Unmodulated block-kind operator: fixed-point phase `p` advanced by `step`
// per sample; returns the phase after the last sample.
template <Comb C>
KV_LOOP_ENTRY uint32_t FixedLoop(const float* t, uint32_t p, uint32_t step, const float* level, float* dst,
                                 const float* tbuf, int n) {
    constexpr int N = V::N;
    int i = 0;
    if (n >= N) {
        typename V::P pv = V::Phases(p, step);
        const typename V::P stepN = V::Splat(static_cast<uint32_t>(step * N));
        for (; i + N <= n; i += N) {
            const typename V::D x = V::Mul(V::FixedLookup(t, pv), V::Load(level + i));
            typename V::D d = V::Zero(), tt = V::Zero();
            if constexpr (UsesDst<C>()) d = V::Load(dst + i);
            if constexpr (UsesT<C>()) tt = V::Load(tbuf + i);
            V::Store(dst + i, CombineW<V, C>(x, d, tt));
            pv = V::AddPhase(pv, stepN);
        }
        p += static_cast<uint32_t>(i) * step;
    }
    for (; i < n; ++i) {
        const uint32_t j = p >> 23;
        const double f = static_cast<double>(p & 0x7FFFFFu) * kTwoMinus23;
        const double a = t[j];
        const double x = (a + (static_cast<double>(t[j + 1]) - a) * f) * level[i];
        dst[i] = static_cast<float>(Combine<C>(x, dst[i], tbuf[i]));
        p += step;
    }
    return p;
}

// One operator whose phases (one per sample) are computed ahead.
template <Comb C, Pos M>
KV_LOOP_ENTRY void PhasedLoop(const float* t, const double* ph, const float* level, const float* mod, float* dst,
                              const float* tbuf, int n) {
    constexpr int N = V::N;
    const typename V::D steps = V::Set(512.0);
    int i = 0;
    for (; i + N <= n; i += N) {
        typename V::D pos = V::LoadD(ph + i);
        if constexpr (M == Pos::Cycles) pos = V::Mul(V::Add(pos, V::Load(mod + i)), steps);
        if constexpr (M == Pos::StepsMod) pos = V::Add(pos, V::Mul(V::Load(mod + i), steps));
        const typename V::D x = V::Mul(V::Lookup(t, pos), V::Load(level + i));
        typename V::D d = V::Zero(), tt = V::Zero();
        if constexpr (UsesDst<C>()) d = V::Load(dst + i);
        if constexpr (UsesT<C>()) tt = V::Load(tbuf + i);
        V::Store(dst + i, CombineW<V, C>(x, d, tt));
    }
    for (; i < n; ++i) {
        const double x = Lookup(t, Position<M>(ph, mod, i)) * level[i];
        dst[i] = static_cast<float>(Combine<C>(x, dst[i], tbuf[i]));
    }
}

// out[i] = a[i] * b[i] in double.
KV_LOOP_ENTRY void Products(const float* a, const float* b, double* out, int n) {
    int i = 0;
    for (; i + V::N <= n; i += V::N) V::StoreD(out + i, V::Mul(V::Load(a + i), V::Load(b + i)));
    for (; i < n; ++i) out[i] = static_cast<double>(a[i]) * b[i];
}
