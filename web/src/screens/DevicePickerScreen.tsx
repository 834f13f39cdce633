import { useEffect } from 'react';
import { useDeviceStore } from '../stores/deviceStore';
import { useNavigationStore } from '../stores/navigationStore';
import { ConnectScreen } from './devicePicker/ConnectScreen';
import { DeviceSetupScreen } from './devicePicker/DeviceSetupScreen';
import { shouldJumpToDriverSetup } from './devicePicker/driverJump';
import './devicePicker/picker.css';

/** The start screen: the connect view while nothing is connected, the set-up view once something is. */
export function DevicePickerScreen() {
  const devicePresent = useDeviceStore((s) => (s.devices?.length ?? 0) > 0);
  const driverStatus = useDeviceStore((s) => s.driverStatus);
  const navigate = useNavigationStore((s) => s.navigate);

  useEffect(() => {
    if (shouldJumpToDriverSetup(driverStatus, devicePresent)) navigate('appleDriverSetup');
  }, [driverStatus, devicePresent, navigate]);

  return devicePresent ? <DeviceSetupScreen /> : <ConnectScreen />;
}
