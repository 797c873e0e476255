// The readers of BNO055: starting and stopping them from Python, and the
// delivery of their readings to Python callables.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cxxabi.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <velorin/bno055.hpp>

#include "device.hpp"
#include "interpreter.hpp"

namespace velorin::python {

namespace {

// ---------------------------------------------------------------------------
// Readers and their callbacks

enum class Reader { Async, RawAsync, Interrupt };

// The words are made to fit the error context built in Delivery::deliver, as in "the callback of
// the raw async reader of BNO055 ...".
const char* readerName(Reader reader) {
    switch (reader) {
        case Reader::Async:
            return "async";
        case Reader::RawAsync:
            return "raw async";
        case Reader::Interrupt:
            return "interrupt-driven";
    }
    // Reached only for a value outside the three enumerators. It returns a real string, not null,
    // because the caller appends the result to a std::string.
    return "";
}

// The reader whose callback the current thread is running, if any.
struct DeliveryContext {
    // Null means that this thread is running no callback. The address serves for comparison only
    // and is not dereferenced through this field.
    const BNO055* device = nullptr;
    // Has meaning only while device is set; the default Async does not say that an async callback
    // is running. Tests must therefore look at both fields.
    Reader reader = Reader::Async;
};
// One per thread, so a worker's entry is invisible to other threads and needs no lock. A stop call
// made from an ordinary Python thread finds null here even while a callback is running elsewhere.
thread_local DeliveryContext t_delivery;

// Marks the current thread as delivering for one device and reader for as long as the object
// lives. As the destructor undoes it, the mark also goes when the callable raises or the thread is
// unwound.
class DeliveryScope {
public:
    // The old value is copied in the initializer list, before the body overwrites it.
    DeliveryScope(const BNO055* device, Reader reader) : saved_(t_delivery) {
        t_delivery = DeliveryContext{device, reader};
    }
    DeliveryScope(const DeliveryScope&) = delete;
    DeliveryScope& operator=(const DeliveryScope&) = delete;
    // Puts back the earlier value instead of clearing it, so a scope nested in another on the same
    // thread leaves the outer mark intact.
    ~DeliveryScope() { t_delivery = saved_; }

private:
    DeliveryContext saved_;
};

// Owner of one reference to the Python callable of one reader start, shared
// by the binding and the driver's copy of the callback.
class CallableRef {
public:
    // Takes over the caller's reference without raising the count, which is why it can run without
    // the interpreter lock. The caller must not release that reference afterwards.
    explicit CallableRef(PyObject* callable) noexcept : callable_(callable) {}
    CallableRef(const CallableRef&) = delete;
    CallableRef& operator=(const CallableRef&) = delete;
    // The last owner may be a worker thread without the interpreter lock, so a plain Py_DECREF
    // would not do here; releaseReference takes the lock when it is needed.
    ~CallableRef() { releaseReference(callable_); }

    // A borrowed handle: the count is unchanged, and it is valid only while this object lives.
    py::handle get() const noexcept { return callable_; }

    // True the first time only; guarded by the interpreter lock.
    bool firstFailure() const noexcept { return !std::exchange(failed_, true); }

private:
    PyObject* callable_;
    // Mutable because the owner is shared as a pointer to const. Each start makes a new
    // CallableRef, so the flag begins at false again. Three failures after one start add 3 to
    // callback_errors but give one report.
    mutable bool failed_ = false;
};

// The driver callback of a reader: hands a copy of each reading to the Python
// callable. Nothing leaves it. An exception raised by the callable is counted;
// the first of each reader start goes to sys.unraisablehook with its
// traceback, and the reader goes on.
template <class Record>
class Delivery {
public:
    Delivery(std::shared_ptr<const CallableRef> callable, std::shared_ptr<DeviceState> state, const BNO055* device,
             Reader reader)
        : callable_(std::move(callable)), state_(std::move(state)), device_(device), reader_(reader) {}

    // The order is gate, interpreter check, lock. The pass is declared first and so destroyed
    // last: the thread has given the interpreter lock back before it leaves the gate, which
    // closeAndDrain relies on when it waits for the threads inside.
    void operator()(const Record& record) const {
        try {
            GatePass pass;
            // A closed gate or an interpreter that is shutting down means this reading is dropped
            // silently; it is not counted as a callback error.
            if (!pass || !interpreterUsable()) {
                return;
            }
            // Throws when no Python thread state can be made. The outer catch swallows that, so
            // the reading is lost and the worker continues.
            ForeignLock lock;
            deliver(record);
        } catch (const abi::__forced_unwind&) {
            // A forced unwind ends the thread and must be passed on; swallowing it would abort the
            // process. This handler must stay ahead of catch (...), which would otherwise take it.
            throw;
        } catch (...) {
        }
    }

private:
    void deliver(const Record& record) const {
        // Set before the callable runs, so that a stop method called from inside it can recognise
        // its own reader.
        DeliveryScope scope(device_, reader_);
        try {
            // The copy lets Python keep the object after this call, when the driver's record may
            // be gone. Being local to the try block, it is released with the interpreter lock
            // still held.
            py::object value = py::cast(record, py::return_value_policy::copy);
            // The callable's result is discarded, so returning False does not stop the reader.
            callable_->get()(value);
        } catch (const abi::__forced_unwind&) {
            throw;
        } catch (py::error_already_set& e) {
            state_->callback_errors.fetch_add(1);
            if (callable_->firstFailure()) {
                // Built before the error is restored, so no Python error is pending while the
                // string allocates memory.
                const std::string context =
                    std::string("the callback of the ") + readerName(reader_) + " reader of BNO055 " + state_->name;
                // Makes the caught exception the pending Python error again, which is what
                // reportUnraisable reports.
                e.restore();
                reportUnraisable(context.c_str());
            }
            // Otherwise the exception object is released here, with the lock held.
        } catch (...) {
            // Takes C++ exceptions, such as a failed conversion of the record. These are not
            // counted. Clearing keeps a leftover Python error from surfacing in a later, unrelated
            // call.
            PyErr_Clear();
        }
    }

    std::shared_ptr<const CallableRef> callable_;
    std::shared_ptr<DeviceState> state_;
    const BNO055* device_;
    Reader reader_;
};

// Record is named by the caller, while Argument and Callback are deduced from the member pointer,
// so one template serves both a rate in double and a pin in int.
template <class Record, class Argument, class Callback>
bool startReader(BNO055& device, const std::shared_ptr<DeviceState>& state, bool (BNO055::*start)(Argument, Callback),
                 Argument argument, PyObject* callable, Reader reader) {
    // Runs without the interpreter lock: the reference moves into the shared
    // owner untouched, and the owner gives it back under the lock.
    std::shared_ptr<const CallableRef> owner;
    try {
        owner = std::make_shared<const CallableRef>(callable);
    } catch (...) {
        // If the allocation fails, no CallableRef exists to own the reference, so it must be
        // dropped here.
        releaseReference(callable);
        throw;
    }
    // From here on the callback object carries the ownership. When its last copy is destroyed,
    // after a stop or a refused start, the callable is released.
    return (device.*start)(argument, Delivery<Record>(std::move(owner), state, &device, reader));
}

// Stopping waits for the worker, and the worker would be waiting for this very callback to return.
// Both device and reader must match: an async callback that stops the raw async reader of the same
// device is not refused here.
void refuseStopFromOwnCallback(const BNO055& device, Reader reader, const char* method) {
    if (t_delivery.device == &device && t_delivery.reader == reader) {
        throw std::runtime_error(std::string(method) + "() cannot be called from the callback of the reader it stops");
    }
}

template <class Record, class Argument, class Callback>
bool startFromPython(const Device& self, bool (BNO055::*start)(Argument, Callback), Argument argument,
                     py::object callback, Reader reader) {
    // From a py::object to a bare pointer, so that no reference counting happens while the driver
    // runs without the interpreter lock.
    PyObject* callable = callback.release().ptr();
    try {
        return withDriver(self, [&](BNO055& d) {
            // The exchange sets callable to null at the moment startReader takes the reference
            // over, so the handler below cannot drop it a second time.
            return startReader<Record>(d, self.state(), start, argument, std::exchange(callable, nullptr), reader);
        });
    } catch (...) {
        Py_XDECREF(callable);  // refused before the driver was reached (closed)
        throw;
    }
}

// As startFromPython, with the driver's start given as a function of the
// driver and the callback.
template <class Record, class Start>
bool startWithFunction(const Device& self, Start start, py::object callback, Reader reader) {
    PyObject* callable = callback.release().ptr();
    try {
        return withDriver(self, [&](BNO055& d) {
            std::shared_ptr<const CallableRef> owner;
            try {
                owner = std::make_shared<const CallableRef>(std::exchange(callable, nullptr));
            } catch (...) {
                throw;
            }
            return start(d, Delivery<Record>(std::move(owner), self.state(), &d, reader));
        });
    } catch (...) {
        Py_XDECREF(callable);
        throw;
    }
}

void stopFromPython(const Device& self, void (BNO055::*stop)(), Reader reader, const char* method) {
    withDriver(self, [&](BNO055& d) {
        // Checked before the driver's stop is called, and inside withDriver because the comparison
        // needs the driver's address. pybind11 turns the std::runtime_error into a Python
        // RuntimeError.
        refuseStopFromOwnCallback(d, reader, method);
        (d.*stop)();
    });
}

}  // namespace

// Null when the calling thread is not inside a callback.
const BNO055* deliveringDevice() noexcept { return t_delivery.device; }

void defineReaders(DeviceClass& cls) {
    using RawSensorData = BNO055::RawSensorData;
    using AllData = BNO055::AllData;

    cls.def(
            "start_async_reading",
            [](const Device& self, double rate_hz, py::object callback) {
                return startFromPython<AllData>(self, &BNO055::startAsyncReading, rate_hz, std::move(callback),
                                                Reader::Async);
            },
            py::arg("rate_hz"), py::arg("callback"),
            "Start the background reader: every output (AllData) read rate_hz times a second and "
            "handed to callback(data) on the reader's thread. False when it cannot start.")
        .def(
            "stop_async_reading",
            [](const Device& self) {
                stopFromPython(self, &BNO055::stopAsyncReading, Reader::Async, "stop_async_reading");
            },
            "Stop the background async reading thread.")
        .def(
            "start_raw_async_reading",
            [](const Device& self, double rate_hz, py::object callback) {
                return startFromPython<RawSensorData>(self, &BNO055::startRawAsyncReading, rate_hz, std::move(callback),
                                                      Reader::RawAsync);
            },
            py::arg("rate_hz"), py::arg("callback"),
            "Start the background raw reader: the 18-byte burst of the sensors (RawSensorData) read "
            "rate_hz times a second and handed to callback(data) on the reader's thread.")
        .def(
            "stop_raw_async_reading",
            [](const Device& self) {
                stopFromPython(self, &BNO055::stopRawAsyncReading, Reader::RawAsync, "stop_raw_async_reading");
            },
            "Stop the background raw async reading thread.")
        .def(
            "start_interrupt_driven_reading",
            [](const Device& self, int gpio_pin, py::object callback) {
                // Tagged Interrupt, the same as both event forms, since one stop method ends them
                // all and its check must recognise the callback of each.
                return startFromPython<RawSensorData>(self, &BNO055::startInterruptDrivenReading, gpio_pin,
                                                      std::move(callback), Reader::Interrupt);
            },
            py::arg("gpio_pin"), py::arg("callback"),
            "Start the interrupt-driven reader on the sysfs GPIO line gpio_pin, wired to the chip's "
            "INT pin: on each rising edge the raw sensors (RawSensorData) are read and handed to "
            "callback(data), and the chip's latch is released.")
        .def(
            "stop_interrupt_driven_reading",
            [](const Device& self) {
                stopFromPython(self, &BNO055::stopInterruptDrivenReading, Reader::Interrupt,
                               "stop_interrupt_driven_reading");
            },
            "Stop the interrupt-driven reader (either form).");
}

void defineEventReader(DeviceClass& cls) {
    cls.def(
            "start_interrupt_event_reading",
            [](const Device& self, int gpio_pin, py::object callback, std::optional<std::string> gpio_chip) {
                if (!gpio_chip) {
                    // startInterruptEventReading is overloaded, and the typed pointer selects the
                    // sysfs form; the bare name would leave the template nothing definite to
                    // deduce from.
                    bool (BNO055::*sysfs)(int, BNO055::InterruptEventCallback) = &BNO055::startInterruptEventReading;
                    return startFromPython<BNO055::InterruptEvent>(self, sysfs, gpio_pin, std::move(callback),
                                                                   Reader::Interrupt);
                }
                if (gpio_pin < 0) throw py::value_error("a line offset is not negative");
                const std::string chip = *gpio_chip;
                const unsigned line = static_cast<unsigned>(gpio_pin);
                using Start = bool (BNO055::*)(std::string_view, unsigned, BNO055::InterruptEventCallback);
                // The character-device form through the same delivery machinery.
                const auto start = [chip, line](BNO055& d, BNO055::InterruptEventCallback cb) {
                    return (d.*static_cast<Start>(&BNO055::startInterruptEventReading))(chip, line, std::move(cb));
                };
                return startWithFunction<BNO055::InterruptEvent>(self, start, std::move(callback), Reader::Interrupt);
            },
            py::arg("gpio_pin"), py::arg("callback"), py::arg("gpio_chip") = py::none(),
            "The interrupt-driven reader in its event form: Callback(InterruptEvent) on each rising "
            "edge, with the sources that fired. With gpio_chip (e.g. 'gpiochip0'), gpio_pin is the line "
            "offset on that GPIO character device. Stopped by stop_interrupt_driven_reading().");
}

}  // namespace velorin::python
