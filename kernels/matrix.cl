// Matrix kernels in the host math's arithmetic: no contraction, the sum starts at +0 and runs k
// upward, each product is rounded before it is added, the bias comes after the sum. Products, sums
// and the piecewise activations give the host's floats exactly; sigmoid, tanh and ELU use the
// device's exp and tanh, which OpenCL C lets be a few ulp off the host's expf and tanhf.
#pragma OPENCL FP_CONTRACT OFF

// Activation codes, numbered as the host enumeration.
#define ACT_LINEAR 0
#define ACT_SIGMOID 1
#define ACT_TANH 2
#define ACT_RELU 3
#define ACT_LEAKY_RELU 4
#define ACT_ELU 5

// Callers check the type on the host; an unknown one yields NaN rather than a silent value.
float activateX(float x, int type, float alpha) {
    switch (type) {
    case ACT_LINEAR:
        return x;
    case ACT_SIGMOID: {
        float e = exp(-x);
        return 1.0f / (1.0f + e);
    }
    case ACT_TANH:
        return tanh(x);
    case ACT_RELU:
        return x > 0.0f ? x : 0.0f;
    case ACT_LEAKY_RELU:
        return x > 0.0f ? x : x * alpha;
    case ACT_ELU:
        return x > 0.0f ? x : (exp(x) - 1.0f) * alpha;
    default:
        return NAN;
    }
}

// Derivative from the activated value f.
float d_activateX(float f, int type, float alpha) {
    switch (type) {
    case ACT_LINEAR:
        return 1.0f;
    case ACT_SIGMOID:
        return (1.0f - f) * f;
    case ACT_TANH:
        return 1.0f - f * f;
    case ACT_RELU:
        return f > 0.0f ? 1.0f : 0.0f;
    case ACT_LEAKY_RELU:
        return f > 0.0f ? 1.0f : alpha;
    case ACT_ELU:
        return f > 0.0f ? 1.0f : f + alpha;
    default:
        return NAN;
    }
}

// The host dot: c = act(a * B + bias row), B = b (k x n) or, with transpose, b^T where b is n x k.
// a is m x k, c is m x n, all row-major. bias (n floats) is read only when hasBias is non-zero,
// so it may be a null buffer otherwise. Global size (n, m): dimension 0 runs over columns.
__kernel void dot_fused(__global const float* a, __global const float* b, __global const float* bias,
                  int m, int n, int k, int transpose, int hasBias, int type, float alpha,
                  __global float* c) {
    int j = (int)get_global_id(0);
    int i = (int)get_global_id(1);
    if (i >= m || j >= n) return;

    float s = 0.0f;
    for (int p = 0; p < k; ++p) {
        float bv = transpose ? b[j * k + p] : b[p * n + j];
        float prod = a[i * k + p] * bv;
        s = s + prod;
    }
    if (hasBias) s = s + bias[j];
    c[i * n + j] = activateX(s, type, alpha);
}

// Element-wise operations over count floats; global size count.
__kernel void activate(__global const float* t, int type, float alpha, __global float* r, int count) {
    int i = (int)get_global_id(0);
    if (i < count) r[i] = activateX(t[i], type, alpha);
}

__kernel void d_activate(__global const float* t, int type, float alpha, __global float* r, int count) {
    int i = (int)get_global_id(0);
    if (i < count) r[i] = d_activateX(t[i], type, alpha);
}

// r = t * x
__kernel void mult(__global const float* t, float x, __global float* r, int count) {
    int i = (int)get_global_id(0);
    if (i < count) r[i] = t[i] * x;
}

// r = a + b * x, the product rounded before the add.
__kernel void add(__global const float* a, __global const float* b, float x, __global float* r, int count) {
    int i = (int)get_global_id(0);
    if (i < count) {
        float prod = b[i] * x;
        r[i] = a[i] + prod;
    }
}

// r = t + x
__kernel void add_scalar(__global const float* t, float x, __global float* r, int count) {
    int i = (int)get_global_id(0);
    if (i < count) r[i] = t[i] + x;
}
