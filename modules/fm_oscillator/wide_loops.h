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

// Four unmodulated block-kind operators into one buffer in one pass: the
// first sets it, the next three combine (C1, C2, C3) with it. Between steps
// the value goes to float and back as the buffer would hold it, so the bits
// are those of four passes; the four table reads of a sample overlap.
// lanes[k] holds step[k] * (0, 1, ..., 8), so the first phases take one
// addition and the step of a vector one load. The samples are
// [offset, offset + n) of the level and out buffers.
template <Comb C1, Comb C2, Comb C3>
KV_LOOP_ENTRY void FixedLoop4(const float* const* t, uint32_t* p, const uint32_t* step, const uint32_t (*lanes)[9],
                              float* const* levels, float* out, int offset, int n) {
    constexpr int N = V::N;
    float* const dst = out + offset;
    int i = 0;
    if (n >= N) {
        const float *t0 = t[0], *t1 = t[1], *t2 = t[2], *t3 = t[3];
        const float *l0 = levels[0] + offset, *l1 = levels[1] + offset, *l2 = levels[2] + offset,
                    *l3 = levels[3] + offset;
        typename V::P p0 = V::AddPhase(V::Splat(p[0]), V::LoadLanes(lanes[0]));
        typename V::P p1 = V::AddPhase(V::Splat(p[1]), V::LoadLanes(lanes[1]));
        typename V::P p2 = V::AddPhase(V::Splat(p[2]), V::LoadLanes(lanes[2]));
        typename V::P p3 = V::AddPhase(V::Splat(p[3]), V::LoadLanes(lanes[3]));
        const typename V::P s0 = V::Splat(lanes[0][N]), s1 = V::Splat(lanes[1][N]), s2 = V::Splat(lanes[2][N]),
                            s3 = V::Splat(lanes[3][N]);
        const typename V::D zero = V::Zero();
        for (; i + N <= n; i += N) {
            typename V::D o = V::AsStored(V::Mul(V::FixedLookup(t0, p0), V::Load(l0 + i)));
            o = V::AsStored(CombineW<V, C1>(V::Mul(V::FixedLookup(t1, p1), V::Load(l1 + i)), o, zero));
            o = V::AsStored(CombineW<V, C2>(V::Mul(V::FixedLookup(t2, p2), V::Load(l2 + i)), o, zero));
            V::Store(dst + i, CombineW<V, C3>(V::Mul(V::FixedLookup(t3, p3), V::Load(l3 + i)), o, zero));
            p0 = V::AddPhase(p0, s0);
            p1 = V::AddPhase(p1, s1);
            p2 = V::AddPhase(p2, s2);
            p3 = V::AddPhase(p3, s3);
        }
        // The first lane holds each phase after the last whole vector.
        p[0] = V::First(p0);
        p[1] = V::First(p1);
        p[2] = V::First(p2);
        p[3] = V::First(p3);
    }
    // The samples past the last whole vector, one by one.
    const auto x = [&](int k, int at) {
        const uint32_t q = p[k];
        p[k] = q + step[k];
        const double f = static_cast<double>(q & 0x7FFFFFu) * kTwoMinus23;
        const double a = t[k][q >> 23];
        return (a + (static_cast<double>(t[k][(q >> 23) + 1]) - a) * f) * levels[k][offset + at];
    };
    for (; i < n; ++i) {
        float o = static_cast<float>(x(0, i));
        o = static_cast<float>(Combine<C1>(x(1, i), o, 0.0));
        o = static_cast<float>(Combine<C2>(x(2, i), o, 0.0));
        dst[i] = static_cast<float>(Combine<C3>(x(3, i), o, 0.0));
    }
}
